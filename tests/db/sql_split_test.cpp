#include "db/sql_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenra::db {
namespace {

enum class Dialect { Both, MySQLOnly, OthersOnly };

struct SplitCase {
  const char* name;
  std::string sql;
  Dialect dialect;
  std::vector<std::string> want;  // empty when an error is expected
  std::string_view wantError = {};
};

const std::string kUnterminated = "Validation error: sql contains an unterminated string or comment";
const std::string kNothing = "Validation error: the 'sql' parameter does not contain any executable statements";

const SplitCase kSplitCases[] = {
    {"SemicolonsInEveryQuote",
     "SELECT 'a;b'; SELECT \"c;d\" FROM t; SELECT `e;f` FROM t",
     Dialect::Both,
     {"SELECT 'a;b'", "SELECT \"c;d\" FROM t", "SELECT `e;f` FROM t"}},
    {"DoubledQuotesStayInside",
     "SELECT 'it''s;'; SELECT \"a\"\";b\" FROM t",
     Dialect::Both,
     {"SELECT 'it''s;'", "SELECT \"a\"\";b\" FROM t"}},
    {"QuoteCharactersInsideOtherQuotes",
     "SELECT \"it's;`\"; SELECT '\";`'; SELECT `a'\";b`",
     Dialect::Both,
     {"SELECT \"it's;`\"", "SELECT '\";`'", "SELECT `a'\";b`"}},
    {"LastStatementNeedsNoSemicolon", "SELECT 1;\n  SELECT 2  ", Dialect::Both, {"SELECT 1", "SELECT 2"}},
    {"TrailingLineCommentIsDropped", "SELECT 1;\n-- done", Dialect::Both, {"SELECT 1"}},
    {"LineCommentWithoutNewlineAtEnd", "SELECT 1 -- note", Dialect::Both, {"SELECT 1 -- note"}},
    {"LineCommentNeedsNoSpace", "SELECT 1 --;x\n; SELECT 2", Dialect::Both, {"SELECT 1 --;x", "SELECT 2"}},
    {"QuotesInsideCommentsAreInert",
     "SELECT 1 /* it's \" ` */; -- it's\nSELECT 2",
     Dialect::Both,
     {"SELECT 1 /* it's \" ` */", "-- it's\nSELECT 2"}},
    {"CommentMarkersInsideStringsAreInert",
     "SELECT '--;'; SELECT '/*;'; SELECT '$$;'; SELECT 4",
     Dialect::Both,
     {"SELECT '--;'", "SELECT '/*;'", "SELECT '$$;'", "SELECT 4"}},
    {"NestedBlockComments",
     "/* outer /* inner ; */ still ; comment */ SELECT 1; SELECT 2",
     Dialect::Both,
     {"/* outer /* inner ; */ still ; comment */ SELECT 1", "SELECT 2"}},
    {"NamedDollarQuoteKeepsFunctionBody",
     "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN; RETURN 1; END; $body$ LANGUAGE plpgsql; SELECT f()",
     Dialect::Both,
     {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN; RETURN 1; END; $body$ LANGUAGE plpgsql", "SELECT f()"}},
    {"EmptyDollarTag", "DO $$ BEGIN; END $$; SELECT 2", Dialect::Both, {"DO $$ BEGIN; END $$", "SELECT 2"}},
    {"OtherTagsAndQuotesInsideDollarBody",
     "SELECT $a$ $b$ ; ' \" ` -- /* $A$ ; $a$; SELECT 2",
     Dialect::Both,
     {"SELECT $a$ $b$ ; ' \" ` -- /* $A$ ; $a$", "SELECT 2"}},
    {"PlaceholdersDoNotOpenDollarQuotes",
     "SELECT $1, $2 FROM t WHERE a = $3; SELECT $1",
     Dialect::Both,
     {"SELECT $1, $2 FROM t WHERE a = $3", "SELECT $1"}},
    {"LoneDollarSigns", "SELECT 'a' || $; SELECT $x", Dialect::Both, {"SELECT 'a' || $", "SELECT $x"}},
    {"EmptyFragmentsDropped", ";; SELECT 1;;/* c */;  ;SELECT 2;", Dialect::Both, {"SELECT 1", "SELECT 2"}},
    {"UnicodeWhiteSpaceTrimmed",
     "\xC2\xA0SELECT '\xC3\xA9;'\xE3\x80\x80;\xE2\x80\x83SELECT 2",
     Dialect::Both,
     {"SELECT '\xC3\xA9;'", "SELECT 2"}},
    {"MySQLBackslashEscapesQuote", "SELECT 'it\\'s'; SELECT 2", Dialect::MySQLOnly, {"SELECT 'it\\'s'", "SELECT 2"}},
    {"MySQLEscapedBackslashEndsString",
     "SELECT 'a\\\\'; SELECT 2",
     Dialect::MySQLOnly,
     {"SELECT 'a\\\\'", "SELECT 2"}},
    {"BackslashIsOrdinaryElsewhere", "SELECT 'a\\'; SELECT 2", Dialect::OthersOnly, {"SELECT 'a\\'", "SELECT 2"}},
    {"BackslashQuoteUnterminatedElsewhere", "SELECT 'it\\'s'; SELECT 2", Dialect::OthersOnly, {}, kUnterminated},
    {"MySQLHashComment", "SELECT 1 # note; more\nSELECT 2", Dialect::MySQLOnly, {"SELECT 1 # note; more\nSELECT 2"}},
    {"HashIsOrdinaryElsewhere",
     "SELECT 1 # note; more\nSELECT 2",
     Dialect::OthersOnly,
     {"SELECT 1 # note", "more\nSELECT 2"}},
    {"MySQLHashOnlyScript", "# only a comment", Dialect::MySQLOnly, {}, kNothing},
    {"HashInsideStringIsOrdinary", "SELECT '#;'; SELECT 2", Dialect::Both, {"SELECT '#;'", "SELECT 2"}},
    {"OnlySemicolons", ";;;", Dialect::Both, {}, kNothing},
    {"OnlyLineComment", "-- nothing here", Dialect::Both, {}, kNothing},
    {"OnlyCommentsAndBlanks", " /* a */ ;\n -- b\n ; \t", Dialect::Both, {}, kNothing},
    {"EmptyScript", "", Dialect::Both, {}, kNothing},
    {"OpenSingleQuote", "SELECT 'abc", Dialect::Both, {}, kUnterminated},
    {"OpenDoubleQuote", "SELECT \"abc; SELECT 2", Dialect::Both, {}, kUnterminated},
    {"OpenBacktick", "SELECT `abc", Dialect::Both, {}, kUnterminated},
    {"OpenBlockComment", "SELECT 1 /* open", Dialect::Both, {}, kUnterminated},
    {"OpenNestedBlockComment", "SELECT 1 /* a /* b */", Dialect::Both, {}, kUnterminated},
    {"OpenEmptyDollarQuote", "SELECT $$ abc", Dialect::Both, {}, kUnterminated},
    {"DollarTagsCompareCase", "SELECT $fn$ body $FN$", Dialect::Both, {}, kUnterminated},
};

std::string caseName(const SplitCase& c, bool mysql) { return std::string(c.name) + (mysql ? "/mysql" : "/other"); }

TEST(SplitSQLStatements, Table) {
  for (const SplitCase& c : kSplitCases) {
    for (bool mysql : {false, true}) {
      if ((c.dialect == Dialect::MySQLOnly && !mysql) || (c.dialect == Dialect::OthersOnly && mysql)) continue;
      Result<std::vector<std::string>> got = splitSQLStatements(c.sql, mysql);
      if (!c.wantError.empty()) {
        ASSERT_FALSE(got.has_value()) << caseName(c, mysql);
        EXPECT_EQ(got.error().text(), c.wantError) << caseName(c, mysql);
        EXPECT_TRUE(got.error().hasKind(ErrorKind::Validation)) << caseName(c, mysql);
      } else {
        ASSERT_TRUE(got.has_value()) << caseName(c, mysql) << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << caseName(c, mysql);
      }
    }
  }
}

TEST(ScanDollarTag, Table) {
  struct Case {
    std::string text;
    size_t pos;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"$$", 0, "$$"},
      {"$body$ x", 0, "$body$"},
      {"$_a1$", 0, "$_a1$"},
      {"x $Tag9$", 2, "$Tag9$"},
      {"$1", 0, std::nullopt},
      {"$1$", 0, std::nullopt},
      {"$", 0, std::nullopt},
      {"$abc", 0, std::nullopt},
      {"$a-b$", 0, std::nullopt},
      {"$\xC3\xA9$", 0, std::nullopt},
      {"a$$", 0, std::nullopt},
      {"$$", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanDollarTag(c.text, c.pos), c.want) << c.text << " @" << c.pos;
  }
}

TEST(LeadingSQLFields, Table) {
  struct Case {
    std::string statement;
    bool mysql;
    std::vector<std::string> words;
    std::string keyword;
  };
  const Case cases[] = {
      {"  -- c\n /* a /* b */ */ ((  select  a,b\tfrom\n t", false, {"select", "a,b", "from", "t"}, "SELECT"},
      {"((SELECT 1))", false, {"SELECT", "1))"}, "SELECT"},
      {"( /* x */ ( delete from t", false, {"delete", "from", "t"}, "DELETE"},
      {"-- no newline", false, {}, ""},
      {"/* open /* */", false, {}, ""},
      {"(((", false, {}, ""},
      {"", false, {}, ""},
      {"# c\nshow tables", true, {"show", "tables"}, "SHOW"},
      {"# c\nshow tables", false, {"#", "c", "show", "tables"}, "#"},
      {"\xC2\xA0vacuum\xE2\x80\x83 full", false, {"vacuum", "full"}, "VACUUM"},
      {"s\xC3\xA9lect 1", false, {"s\xC3\xA9lect", "1"}, "S\xC3\xA9LECT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leadingSQLFields(c.statement, c.mysql), c.words) << c.statement;
    EXPECT_EQ(leadingSQLKeyword(c.statement, c.mysql), c.keyword) << c.statement;
  }
}

TEST(SplitSQLStatements, LargeScriptInOnePass) {
  std::string script;
  for (int i = 0; i < 20000; ++i) script += "INSERT INTO t VALUES ('a;b', $$c;d$$); -- x;\n";
  Result<std::vector<std::string>> got = splitSQLStatements(script, false);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 20000u);
  EXPECT_EQ(got->back(), "-- x;\nINSERT INTO t VALUES ('a;b', $$c;d$$)");
  EXPECT_EQ(got->front(), "INSERT INTO t VALUES ('a;b', $$c;d$$)");
}

}  // namespace
}  // namespace quenra::db
