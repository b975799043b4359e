// Splitting scripts as each engine (and its command-line client) splits them.

#include "db/sql/split.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/sql_test_dialects.h"

namespace quenra::db {
namespace {

using namespace test;

struct SplitCase {
  const char* name;
  std::string sql;
  unsigned dialects;
  std::vector<std::string> want;  // empty when an error is expected
  std::string_view wantError = {};
};

const std::string kUnterminated = "Validation error: sql contains an unterminated string or comment";
const std::string kNothing = "Validation error: the 'sql' parameter does not contain any executable statements";

const SplitCase kSplitCases[] = {
    {"SemicolonsInEveryQuote",
     "SELECT 'a;b'; SELECT \"c;d\" FROM t; SELECT `e;f` FROM t",
     My | Lite,
     {"SELECT 'a;b'", "SELECT \"c;d\" FROM t", "SELECT `e;f` FROM t"}},
    {"DoubledQuotesStayInside",
     "SELECT 'it''s;'; SELECT \"a\"\";b\" FROM t",
     All,
     {"SELECT 'it''s;'", "SELECT \"a\"\";b\" FROM t"}},
    {"LastStatementNeedsNoSemicolon", "SELECT 1;\n  SELECT 2  ", All, {"SELECT 1", "SELECT 2"}},
    {"TrailingLineCommentIsDropped", "SELECT 1;\n-- done", All, {"SELECT 1"}},
    {"LineCommentWithoutNewlineAtEnd", "SELECT 1 -- note", All, {"SELECT 1 -- note"}},
    {"QuotesInsideCommentsAreInert",
     "SELECT 1 /* it's \" ` */; -- it's\nSELECT 2",
     All,
     {"SELECT 1 /* it's \" ` */", "-- it's\nSELECT 2"}},
    {"CommentMarkersInsideStringsAreInert",
     "SELECT '--;'; SELECT '/*;'; SELECT '$$;'; SELECT 4",
     All,
     {"SELECT '--;'", "SELECT '/*;'", "SELECT '$$;'", "SELECT 4"}},
    {"EmptyFragmentsDropped", ";; SELECT 1;;/* c */;  ;SELECT 2;", All, {"SELECT 1", "SELECT 2"}},
    {"UnicodeWhiteSpaceTrimmed",
     "\xC2\xA0SELECT '\xC3\xA9;'\xE3\x80\x80;\xE2\x80\x83SELECT 2",
     All,
     {"SELECT '\xC3\xA9;'", "SELECT 2"}},
    {"LoneByteOrderMarkIsNoStatement", "SELECT 1; \xEF\xBB\xBF ;", All, {"SELECT 1"}},
    {"OnlySemicolons", ";;;", All, {}, kNothing},
    {"OnlyLineComment", "-- nothing here", All, {}, kNothing},
    {"OnlyCommentsAndBlanks", " /* a */ ;\n -- b\n ; \t", All, {}, kNothing},
    {"EmptyScript", "", All, {}, kNothing},
    {"OpenSingleQuote", "SELECT 'abc", All, {}, kUnterminated},
    {"OpenDoubleQuote", "SELECT \"abc; SELECT 2", All, {}, kUnterminated},
    {"OpenBlockComment", "SELECT 1 /* open", All, {}, kUnterminated},
    {"OpenBacktick", "SELECT `abc", My | Lite, {}, kUnterminated},

    // PostgreSQL
    {"NestedBlockComments",
     "/* outer /* inner ; */ still ; comment */ SELECT 1; SELECT 2",
     PG,
     {"/* outer /* inner ; */ still ; comment */ SELECT 1", "SELECT 2"}},
    {"OpenNestedBlockComment", "SELECT 1 /* a /* b */", PG, {}, kUnterminated},
    {"NamedDollarQuoteKeepsFunctionBody",
     "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN; RETURN 1; END; $body$ LANGUAGE plpgsql; SELECT f()",
     PG,
     {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN; RETURN 1; END; $body$ LANGUAGE plpgsql", "SELECT f()"}},
    {"EmptyDollarTag", "DO $$ BEGIN; END $$; SELECT 2", PG, {"DO $$ BEGIN; END $$", "SELECT 2"}},
    {"NonASCIIDollarTag", "SELECT $é$ a;b $é$; SELECT 2", PG, {"SELECT $é$ a;b $é$", "SELECT 2"}},
    {"OtherTagsAndQuotesInsideDollarBody",
     "SELECT $a$ $b$ ; ' \" -- /* $A$ ; $a$; SELECT 2",
     PG,
     {"SELECT $a$ $b$ ; ' \" -- /* $A$ ; $a$", "SELECT 2"}},
    {"DollarInsideNamesOpensNothing", "SELECT a$b$ FROM t; SELECT $c$;$c$", PG, {"SELECT a$b$ FROM t", "SELECT $c$;$c$"}},
    {"PlaceholdersDoNotOpenDollarQuotes",
     "SELECT $1, $2 FROM t WHERE a = $3; SELECT $1",
     PG,
     {"SELECT $1, $2 FROM t WHERE a = $3", "SELECT $1"}},
    {"LoneDollarSigns", "SELECT 'a' || $; SELECT $x", PG, {"SELECT 'a' || $", "SELECT $x"}},
    {"OpenEmptyDollarQuote", "SELECT $$ abc", PG, {}, kUnterminated},
    {"DollarTagsCompareCase", "SELECT $fn$ body $FN$", PG, {}, kUnterminated},
    {"EscapeStringBackslashQuote",
     "SELECT E'it\\'s;'; SELECT e'\\\\'; SELECT 2",
     PG,
     {"SELECT E'it\\'s;'", "SELECT e'\\\\'", "SELECT 2"}},
    {"BackslashIsOrdinaryInPlainStrings", "SELECT 'a\\'; SELECT 2", PG | Lite, {"SELECT 'a\\'", "SELECT 2"}},
    {"BackslashQuoteUnterminatedInPlainStrings", "SELECT 'it\\'s'; SELECT 2", PG | Lite, {}, kUnterminated},
    {"SemicolonsInParenthesesStay",
     "CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO log VALUES (1); DELETE FROM q); SELECT 2",
     PG,
     {"CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO log VALUES (1); DELETE FROM q)", "SELECT 2"}},
    {"BeginAtomicBodyStays",
     "CREATE OR REPLACE FUNCTION f(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; "
     "SELECT CASE WHEN a > 0 THEN 1 END; END; SELECT f(1)",
     PG,
     {"CREATE OR REPLACE FUNCTION f(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; "
      "SELECT CASE WHEN a > 0 THEN 1 END; END",
      "SELECT f(1)"}},
    {"BeginOutsideRoutinesEnds", "BEGIN; SELECT 1; END", PG, {"BEGIN", "SELECT 1", "END"}},
    {"HashIsOrdinary", "SELECT 1 # note; more\nSELECT 2", PG | Lite, {"SELECT 1 # note", "more\nSELECT 2"}},

    // MySQL and MariaDB
    {"MySQLBackslashEscapesQuote", "SELECT 'it\\'s'; SELECT \"a\\\";b\"; SELECT 2", My,
     {"SELECT 'it\\'s'", "SELECT \"a\\\";b\"", "SELECT 2"}},
    {"MySQLEscapedBackslashEndsString", "SELECT 'a\\\\'; SELECT 2", My, {"SELECT 'a\\\\'", "SELECT 2"}},
    {"MySQLHashComment", "SELECT 1 # note; more\nSELECT 2", My, {"SELECT 1 # note; more\nSELECT 2"}},
    {"MySQLHashOnlyScript", "# only a comment", My, {}, kNothing},
    {"MySQLDashesNeedABlank", "SELECT 5--1; SELECT 2 -- x;\n", My, {"SELECT 5--1", "SELECT 2 -- x;"}},
    {"MySQLDashesAtTheEnd", "SELECT 1 --", My, {"SELECT 1 --"}},
    {"MySQLBlockCommentsDoNotNest", "/* a /* b */ SELECT 1; SELECT 2", My | Lite, {"/* a /* b */ SELECT 1", "SELECT 2"}},
    {"MySQLNoDollarQuotes", "SELECT $$; SELECT a$b$c FROM t", My, {"SELECT $$", "SELECT a$b$c FROM t"}},
    {"MySQLCodeCommentIsAStatement",
     "/*!40101 SET NAMES utf8 */;\n/*M!100100 SET x = 1 */;/*! */;",
     My,
     {"/*!40101 SET NAMES utf8 */", "/*M!100100 SET x = 1 */"}},
    {"MySQLOpenCodeComment", "/*!40101 SET NAMES utf8 ", My, {}, kUnterminated},
    {"MySQLProcedureBodyStays",
     "CREATE PROCEDURE p(IN x INT)\nBEGIN\n  DECLARE i INT DEFAULT 0;\n  lbl: WHILE i < x DO\n    SET i = i + 1;\n"
     "    IF i = 2 THEN ITERATE lbl; ELSEIF i > 5 THEN LEAVE lbl; END IF;\n  END WHILE lbl;\n"
     "  SELECT CASE WHEN x > 0 THEN IF(x > 1, 'a', 'b') ELSE 'c' END AS v;\n  CASE x WHEN 1 THEN SELECT 1; ELSE BEGIN END; END CASE;\n"
     "  REPEAT SET i = i - 1; UNTIL i = 0 END REPEAT;\nEND; SELECT 2",
     My,
     {"CREATE PROCEDURE p(IN x INT)\nBEGIN\n  DECLARE i INT DEFAULT 0;\n  lbl: WHILE i < x DO\n    SET i = i + 1;\n"
      "    IF i = 2 THEN ITERATE lbl; ELSEIF i > 5 THEN LEAVE lbl; END IF;\n  END WHILE lbl;\n"
      "  SELECT CASE WHEN x > 0 THEN IF(x > 1, 'a', 'b') ELSE 'c' END AS v;\n  CASE x WHEN 1 THEN SELECT 1; ELSE BEGIN END; END CASE;\n"
      "  REPEAT SET i = i - 1; UNTIL i = 0 END REPEAT;\nEND",
      "SELECT 2"}},
    {"MySQLFunctionWithCharacteristics",
     "CREATE DEFINER=`u`@`%` FUNCTION f(a INT) RETURNS DECIMAL(10,2) DETERMINISTIC COMMENT 'x;y' "
     "IF a > 0 THEN RETURN 1; ELSE RETURN 2; END IF; SELECT 2",
     My,
     {"CREATE DEFINER=`u`@`%` FUNCTION f(a INT) RETURNS DECIMAL(10,2) DETERMINISTIC COMMENT 'x;y' "
      "IF a > 0 THEN RETURN 1; ELSE RETURN 2; END IF",
      "SELECT 2"}},
    {"MySQLSingleStatementBodies",
     "CREATE TRIGGER t1 BEFORE INSERT ON t FOR EACH ROW SET NEW.a = IF(NEW.a > 0, 1, 2); "
     "CREATE FUNCTION g() RETURNS INT RETURN IF(1, 2, 3); SELECT 3",
     My,
     {"CREATE TRIGGER t1 BEFORE INSERT ON t FOR EACH ROW SET NEW.a = IF(NEW.a > 0, 1, 2)",
      "CREATE FUNCTION g() RETURNS INT RETURN IF(1, 2, 3)", "SELECT 3"}},
    {"MySQLTriggerAndEventBodies",
     "CREATE TRIGGER t2 AFTER UPDATE ON t FOR EACH ROW FOLLOWS t1 BEGIN INSERT INTO l VALUES (1); END; "
     "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM l; END; SELECT 4",
     My,
     {"CREATE TRIGGER t2 AFTER UPDATE ON t FOR EACH ROW FOLLOWS t1 BEGIN INSERT INTO l VALUES (1); END",
      "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM l; END", "SELECT 4"}},
    {"MariaDBAnonymousBlock",
     "BEGIN NOT ATOMIC DECLARE x INT; SET x = 1; END; SELECT 5",
     My,
     {"BEGIN NOT ATOMIC DECLARE x INT; SET x = 1; END", "SELECT 5"}},
    {"MySQLTablesAndViewsAreNoPrograms",
     "CREATE TABLE function (a INT); CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1; SELECT 6",
     My,
     {"CREATE TABLE function (a INT)", "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1", "SELECT 6"}},
    {"DelimiterCommand",
     "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END //\nSELECT 3; SELECT 4//\ndelimiter ;\nSELECT 5;",
     My,
     {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "SELECT 3; SELECT 4", "SELECT 5"}},
    {"DelimiterQuotedAndDoubled",
     "delimiter ';;' \n SELECT ';;' ;; DELIMITER $$\nSELECT 1$$",
     My,
     {"SELECT ';;'", "SELECT 1"}},
    {"DelimiterWordInsideAStatementIsAName", "SELECT 1,\ndelimiter FROM t;", My, {"SELECT 1,\ndelimiter FROM t"}},
    {"DelimiterWithoutArgument", "DELIMITER \n", My, {},
     "Validation error: DELIMITER must be followed by a 'delimiter' character or string"},
    {"DelimiterIsOrdinaryElsewhere", "DELIMITER //\nSELECT 1//", PG | Lite, {"DELIMITER //\nSELECT 1//"}},

    // SQLite
    {"SQLiteBracketNames", "SELECT [a;b] FROM [t;u]; SELECT 2", Lite, {"SELECT [a;b] FROM [t;u]", "SELECT 2"}},
    {"SQLiteOpenBracket", "SELECT [a", Lite, {}, kUnterminated},
    {"SQLiteNoDollarQuotes", "SELECT $$; SELECT $a", Lite, {"SELECT $$", "SELECT $a"}},
    {"SQLiteTriggerBodyStays",
     "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO l VALUES (1); "
     "UPDATE l SET v = CASE WHEN 1 THEN 2 END; END; SELECT 2",
     Lite,
     {"CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO l VALUES (1); "
      "UPDATE l SET v = CASE WHEN 1 THEN 2 END; END",
      "SELECT 2"}},
};

TEST(SplitSQLStatements, Table) {
  for (const SplitCase& c : kSplitCases) {
    for (const auto& [dialect, bit] : kDialects) {
      if ((c.dialects & bit) == 0) continue;
      const std::string name = std::string(c.name) + "/" + std::to_string(bit);
      Result<std::vector<std::string>> got = splitSQLStatements(c.sql, dialect);
      if (!c.wantError.empty()) {
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_EQ(got.error().text(), c.wantError) << name;
        EXPECT_TRUE(got.error().hasKind(ErrorKind::Validation)) << name;
      } else {
        ASSERT_TRUE(got.has_value()) << name << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << name;
      }
    }
  }
}

TEST(SplitSQLScript, SeveralStatementsBetweenTwoDelimitersAreParts) {
  auto got = splitSQLScript("DELIMITER //\nSELECT 1; DELETE FROM t//", SQLDialect::MySQL);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  const SQLStatement& s = got->front();
  EXPECT_EQ(s.text, "SELECT 1; DELETE FROM t");
  ASSERT_EQ(s.partBreaks.size(), 1u);
  EXPECT_EQ(s.tokens[s.partBreaks[0]].text(s.text), ";");
  // a body's ";" is no break
  got = splitSQLScript("DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END//", SQLDialect::MySQL);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->front().partBreaks.empty());
}

// A file as `mariadb-dump --routines --triggers` writes it splits as the mariadb client splits it.
TEST(SplitSQLStatements, MariaDBDumpWithProcedureAndTrigger) {
  std::ifstream in(std::string(QUENRA_DB_FIXTURES) + "/mariadb_dump.sql");
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream text;
  text << in.rdbuf();
  auto got = splitSQLStatements(text.str(), SQLDialect::MySQL);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> creates;
  for (const std::string& s : *got) {
    if (s.find("PROCEDURE `quenra_dump_add`") != std::string::npos || s.find("TRIGGER quenra_dump_bi") != std::string::npos) {
      creates.push_back(s);
    }
    EXPECT_EQ(s.find("DELIMITER"), std::string::npos) << s;
  }
  ASSERT_EQ(creates.size(), 2u);  // the procedure and the trigger, each whole
  EXPECT_TRUE(creates[0].starts_with("CREATE DEFINER=")) << creates[0];
  EXPECT_TRUE(creates[0].ends_with("END IF;\nEND")) << creates[0];
  EXPECT_TRUE(creates[1].starts_with("/*!50003 CREATE*/ /*!50017 DEFINER=")) << creates[1];
  EXPECT_TRUE(creates[1].ends_with("END \n*/")) << creates[1];
  EXPECT_EQ(got->front().rfind("/*M!999999\\- enable the sandbox mode */", 0), 0u) << got->front();
  EXPECT_EQ(got->back(), "/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */");
}

TEST(SplitSQLStatements, LargeScriptInOnePass) {
  std::string script;
  for (int i = 0; i < 20000; ++i) script += "INSERT INTO t VALUES ('a;b', $$c;d$$); -- x;\n";
  Result<std::vector<std::string>> got = splitSQLStatements(script, SQLDialect::Postgres);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 20000u);
  EXPECT_EQ(got->back(), "-- x;\nINSERT INTO t VALUES ('a;b', $$c;d$$)");
  EXPECT_EQ(got->front(), "INSERT INTO t VALUES ('a;b', $$c;d$$)");
}

TEST(ScanDollarTag, Table) {
  struct Case {
    std::string text;
    size_t pos;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"$$", 0, "$$"},       {"$body$ x", 0, "$body$"}, {"$_a1$", 0, "$_a1$"},     {"x $Tag9$", 2, "$Tag9$"},
      {"$1", 0, std::nullopt}, {"$1$", 0, std::nullopt}, {"$", 0, std::nullopt},     {"$abc", 0, std::nullopt},
      {"$a-b$", 0, std::nullopt}, {"$\xC3\xA9$", 0, "$\xC3\xA9$"}, {"a$$", 0, std::nullopt}, {"$$", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanDollarTag(c.text, c.pos), c.want) << c.text << " @" << c.pos;
  }
}

}  // namespace
}  // namespace quenra::db
