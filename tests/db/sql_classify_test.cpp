// Classification of statements: kinds, what needs confirmation, what may be cut short, what may
// leave state in a session, and what is refused before anything runs.

#include "db/sql/classify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"

#include "db/sql_test_dialects.h"

namespace quenra::db {
namespace {

using namespace test;

// Builds the full refusal text with the keyword placed inside the parentheses.
// PartsBetweenCustomDelimitersAreEachClassified and Failures compare it with the complete error,
// so a change to the wording in the classifier has to be made here as well.
std::string transactionMessage(std::string_view keyword) {
  // The view is turned into a std::string first because a string literal and a string_view cannot
  // simply be joined with +.
  return "Validation error: transaction control statement (" + std::string(keyword) +
         ") is not supported: database_execute runs each statement independently and may use a different pooled "
         "connection per statement, so transaction state and session-scoped settings do not persist across "
         "statements; run the work as a single atomic statement or use the database's native client for "
         "interactive transactions";
}

TEST(ClassifySQLStatement, EveryKeywordOfTheTable) {
  struct Case {
    std::string_view keyword;
    std::string_view kind;
  };
  // The last two rows guard the matching itself. SELECTED must not match by its first six letters,
  // and the quoted 'SELECT' is a string, not a keyword, so both end up as "other", like any word
  // the table lacks.
  const Case cases[] = {
      {"SELECT", "query"},     {"WITH", "query"},       {"SHOW", "query"},      {"DESC", "query"},
      {"DESCRIBE", "query"},   {"EXPLAIN", "query"},    {"PRAGMA", "query"},    {"VALUES", "query"},
      {"TABLE", "query"},      {"INSERT", "mutation"},  {"UPDATE", "mutation"}, {"DELETE", "mutation"},
      {"MERGE", "mutation"},   {"REPLACE", "mutation"}, {"CREATE", "ddl"},      {"DROP", "ddl"},
      {"ALTER", "ddl"},        {"TRUNCATE", "ddl"},     {"RENAME", "ddl"},      {"GRANT", "ddl"},
      {"REVOKE", "ddl"},       {"VACUUM", "other"},     {"SET", "other"},       {"CALL", "other"},
      {"SELECTED", "other"},   {"'SELECT'", "other"},
  };
  for (const Case& c : cases) {
    for (const auto& [dialect, bit] : kDialects) {
      std::string upper = std::string(c.keyword) + " x";
      EXPECT_EQ(classifySQLStatement(upper, dialect), c.kind) << upper;
      // The parenthesis is left open on purpose of the check: the kind has to come from the
      // leading word even when the text is not a complete statement.
      std::string lower = "/* c */ (" + toLower(c.keyword) + "\tx";
      EXPECT_EQ(classifySQLStatement(lower, dialect), c.kind) << lower;
    }
  }
  // A statement made up of a comment alone has no leading word. The expected answer is still a
  // kind, "other", and not an empty string.
  EXPECT_EQ(classifySQLStatement("-- nothing", SQLDialect::Postgres), "other");
}

// WITH counts as "query" in the keyword table, so these rows pass only if the classifier looks
// beyond the first word, both at the main statement after the WITH list and inside the
// parenthesised bodies.
TEST(ClassifySQLStatement, DataChangingWithClauseWithoutParser) {
  struct Case {
    std::string statement;
    std::string_view kind;
  };
  // In the second row the scan has to pass the body (SELECT 1) and reach DELETE, giving
  // "mutation". In the fifth and sixth the main statement is a SELECT and the change sits in a
  // body, once inside doubled parentheses. The seventh hides DELETE in a string and UPDATE in
  // quotes and ends in the locking clause FOR UPDATE, while the eighth calls the function
  // replace(); none of these is a change. For SET STATEMENT, the statement after FOR decides the
  // kind.
  const Case cases[] = {
      {"WITH `x` AS (SELECT 1) SELECT * FROM `x`", "query"},
      {"WITH `x` AS (SELECT 1) DELETE `t` FROM `t` JOIN `x`", "mutation"},
      {"WITH RECURSIVE `x` (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM `x`) UPDATE `t` SET a = 1", "mutation"},
      {"(WITH `x` AS (SELECT 1) INSERT INTO `t` SELECT * FROM `x`)", "mutation"},
      {"WITH d AS (DELETE FROM `t` RETURNING *) SELECT * FROM d", "mutation"},
      {"WITH d AS ((UPDATE `t` SET a = 1 RETURNING a)) SELECT * FROM d", "mutation"},
      {"WITH `x` AS (SELECT 'DELETE FROM t', \"UPDATE\" FROM `t`) SELECT * FROM `x` FOR UPDATE", "query"},
      {"WITH `x` AS (SELECT replace(a, 'b', 'c') FROM `t`) SELECT * FROM `x`", "query"},
      {"SET STATEMENT max_statement_time = 5 FOR DELETE FROM t", "mutation"},
      {"SET STATEMENT max_statement_time = 5 FOR SELECT 1", "query"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifySQLStatement(c.statement, SQLDialect::MySQL), c.kind) << c.statement;
  }
}

// An empty expected keyword means the statement is not transaction control and may run. Anything
// else is the normalised name that the refusal message quotes, so its exact spelling matters to
// users.
TEST(TransactionControlKeyword, Table) {
  struct Case {
    std::string statement;
    std::string_view keyword;
    // Defaults to all dialects, so just the rows with dialect-specific syntax have to name a mask.
    unsigned dialects = All;
  };
  const Case cases[] = {
      {"begin", "BEGIN"},
      {"BEGIN TRANSACTION ISOLATION LEVEL SERIALIZABLE", "BEGIN"},
      {"StArT tRaNsAcTiOn", "START TRANSACTION"},
      {"start  /* c */\n transaction read only", "START TRANSACTION"},
      {"COMMIT", "COMMIT"},
      {"commit work", "COMMIT"},
      {"ROLLBACK TO SAVEPOINT a", "ROLLBACK"},
      {"SAVEPOINT a", "SAVEPOINT"},
      {"RELEASE SAVEPOINT a", "RELEASE"},
      {"END", "END"},
      {"ABORT", "ABORT"},
      {"PREPARE TRANSACTION 'x'", "PREPARE TRANSACTION"},
      {"COMMIT PREPARED 'x'", "COMMIT"},
      {"XA START 'x'", "XA"},
      {"SET autocommit = 0", "SET AUTOCOMMIT"},
      {"SET @@autocommit:=0", "SET AUTOCOMMIT", My},
      {"set session sql_mode = '', @@SESSION.autocommit = OFF", "SET AUTOCOMMIT", My},
      {"SET `autocommit` = 0", "SET AUTOCOMMIT", My | Lite},
      {"SET autocommit TO off", "SET AUTOCOMMIT"},
      {"SET STATEMENT x = 1 FOR COMMIT", "COMMIT", My},
      {"-- note\n(begin", "BEGIN"},
      {"COMMIT/* done */", "COMMIT"},
      {"\xEF\xBB\xBF" "BEGIN", "BEGIN"},
      {"\xE2\x80\x8B" "BEGIN", "BEGIN"},
      {"BE\xE2\x81\xA0GIN", "BEGIN"},
      {"/*!BEGIN*/", "BEGIN", My},
      {"/*!99999 COMMIT */ SELECT 1", "COMMIT", My},
      {"BEGIN NOT ATOMIC SELECT 1; END", "", My},
      {"SET autocommit_x = 0", ""},
      {"SELECT autocommit = 0", ""},
      {"STARTING", ""},
      {"START SLAVE", ""},
      {"START", ""},
      {"BEGINNING", ""},
      {"SELECT 'BEGIN'", ""},
      {"ENDLESS", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    for (const auto& [dialect, bit] : kDialects) {
      // Skips dialects outside the row's mask: My | Lite runs the row for MySQL and SQLite and
      // passes over PostgreSQL.
      if ((c.dialects & bit) == 0) continue;
      EXPECT_EQ(transactionControlKeyword(c.statement, dialect), c.keyword) << c.statement << " /" << bit;
    }
  }
}

// Lives outside the tests because both KindsAndRisk and the deep nesting test hand such rows to
// expectClassified. Kind and risk are separate expectations, since neither follows from the other:
// EXPLAIN ANALYZE DELETE is a "query" that is risky, VACUUM an "other" that is not.
struct ClassifyCase {
  std::string sql;
  unsigned dialects;
  std::string_view kind;
  bool risky;
};

// Checks one row in each dialect of its mask. A failed ASSERT returns from this function alone, so
// the row's remaining dialects are skipped but the caller's loop carries on with the next row.
void expectClassified(const ClassifyCase& c) {
  for (const auto& [dialect, bit] : kDialects) {
    if ((c.dialects & bit) == 0) continue;
    Result<std::vector<ClassifiedStatement>> got = splitAndClassifySQL(c.sql, dialect);
    // Has to stop here on failure, because the lines below read the value that a failed result
    // does not hold.
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().text();
    // Guards front() against an empty vector and also checks the splitting: the semicolons inside
    // DO $$ BEGIN PERFORM 1; END $$ must not cut it into several statements.
    ASSERT_EQ(got->size(), 1u) << c.sql;
    EXPECT_EQ(got->front().kind, c.kind) << c.sql << " /" << bit;
    EXPECT_EQ(got->front().risky, c.risky) << c.sql << " /" << bit;
  }
}

// Covers the kind together with the risk flag, first for plain statements, then for those where
// the leading keyword alone would mislead.
TEST(SplitAndClassifySQL, KindsAndRisk) {
  // For EXPLAIN the risk depends on two things at once: whether the inner statement really runs,
  // and whether it changes anything. So ANALYZE with DELETE is risky, ANALYZE with a plain SELECT
  // is not, and (ANALYZE false), (ANALYZE off) and (ANALYZE 0) clear the risk of a DELETE because
  // it is merely planned. PREPARE likewise takes its risk from the statement it holds. SELECT ...
  // INTO new_t counts as ddl because it creates a table.
  const ClassifyCase cases[] = {
      {"((SELECT 1))", All, "query", false},
      {"/* why */ DELETE FROM t WHERE id = 1", All, "mutation", true},
      {"INSERT INTO t VALUES (1)", All, "mutation", true},
      {"UPDATE t SET a = 1", All, "mutation", true},
      {"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", PG, "mutation", true},
      {"CALL refresh_all()", All, "other", true},
      {"DO $$ BEGIN PERFORM 1; END $$", PG, "other", true},
      {"COPY t TO '/tmp/t.csv'", PG, "other", true},
      {"SHOW search_path", PG, "query", false},
      {"EXPLAIN SELECT * FROM t", All, "query", false},
      {"EXPLAIN DELETE FROM t", All, "query", false},
      {"VACUUM", All, "other", false},
      {"SET search_path = public", PG, "other", false},
      {"SELECT 1 UNION SELECT 2", All, "query", false},
      {"SELECT 1 INTERSECT SELECT 2", PG, "query", false},
      {"SELECT 1 EXCEPT SELECT 2", PG, "query", false},
      {"TABLE t", PG, "query", false},
      {"VALUES (1), (2)", PG, "query", false},
      {"SELECT * FROM t FOR UPDATE", PG, "query", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", All, "query", false},
      {"WITH x AS (SELECT 1) DELETE FROM t USING x", PG, "mutation", true},
      {"CREATE TABLE t (a int)", All, "ddl", true},
      {"CREATE VIEW v AS SELECT 1", All, "ddl", true},
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1", PG, "ddl", true},
      {"CREATE TABLE t2 AS SELECT 1", All, "ddl", true},
      {"DROP TABLE t", All, "ddl", true},
      {"TRUNCATE t", PG, "ddl", true},
      {"ALTER TABLE t ADD COLUMN b int", All, "ddl", true},
      {"GRANT SELECT ON t TO someone", PG, "ddl", true},
      {"CREATE INDEX i ON t (a)", All, "ddl", true},
      // The parser calls these SELECT, yet they change data or schema.
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", PG, "mutation", true},
      {"WITH u AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM u", PG, "mutation", true},
      {"WITH i AS (INSERT INTO t VALUES (1) RETURNING *) SELECT 1 UNION SELECT 2", PG, "mutation", true},
      {"WITH m AS (MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE) SELECT 1", PG, "mutation", true},
      {"SELECT * INTO new_t FROM t", PG, "ddl", true},
      {"SELECT 1 AS a INTO TEMP new_t UNION SELECT 2", PG, "ddl", true},
      // Statements that run another one.
      {"EXPLAIN ANALYZE DELETE FROM t", PG, "query", true},
      {"EXPLAIN (ANALYZE, BUFFERS) UPDATE t SET a = 1", PG, "query", true},
      {"EXPLAIN (ANALYZE true) SELECT * INTO t2 FROM t", PG, "query", true},
      {"EXPLAIN (ANALYZE false) DELETE FROM t", PG, "query", false},
      {"EXPLAIN (ANALYZE off) DELETE FROM t", PG, "query", false},
      {"EXPLAIN (ANALYZE 0) DELETE FROM t", PG, "query", false},
      {"EXPLAIN ANALYZE SELECT * FROM t", PG, "query", false},
      {"PREPARE p AS DELETE FROM t WHERE id = $1", PG, "other", true},
      {"PREPARE q AS SELECT $1::int", PG, "other", false},
      // MySQL and SQLite syntax the parser rejects: the keyword table decides.
      {"SELECT * FROM `t` # note", My, "query", false},
      {"DESCRIBE `t`", My, "query", false},
      {"PRAGMA table_info(`t`)", Lite, "query", false},
      {"REPLACE INTO `t` VALUES (1)", My | Lite, "mutation", true},
      {"DELETE/**/FROM `t` WHERE id = 1", My, "mutation", true},
      {"WITH `x` AS (SELECT 1) DELETE `t` FROM `t` JOIN `x`", My, "mutation", true},
      {"WITH `x` AS (SELECT 1) SELECT * FROM `x`", My, "query", false},
      {"EXPLAIN ANALYZE DELETE FROM `t`", My, "query", true},
      {"EXPLAIN ANALYZE SELECT * FROM `t`", My, "query", false},
      {"EXPLAIN FORMAT=TREE DELETE FROM `t`", My, "query", false},
      {"ANALYZE DELETE FROM `t` WHERE a = 'x\\''", My, "other", true},
      {"ANALYZE TABLE `t`", My, "other", false},
      {"LOCK TABLES `t` WRITE", My, "other", false},
      {"SET STATEMENT max_statement_time = 1 FOR DELETE FROM t", My, "mutation", true},
      {"SELECT 1 FROM [t]", Lite, "query", false},
  };
  for (const ClassifyCase& c : cases) expectClassified(c);
}

// Statements whose effect plainly changes data, schema or server state although their leading
// keyword is no mutation or ddl; and the ones like them that stay unconfirmed.
TEST(SplitAndClassifySQL, WiderRiskySet) {
  // Has no kind field: these rows fix the confirmation flag alone, so a change of kind here would
  // go unnoticed by this test.
  struct Case {
    std::string sql;
    unsigned dialects;
    bool risky;
  };
  const Case cases[] = {
      {"EXECUTE p(1)", PG, true},
      {"EXECUTE s USING @a", My, true},
      {"EXECUTE IMMEDIATE 'DELETE FROM t'", My, true},
      {"PREPARE s FROM 'DELETE FROM t'", My, true},
      {"PREPARE s FROM @sql", My, true},
      {"LOAD DATA INFILE '/tmp/x' INTO TABLE t", My, true},
      {"LOAD XML INFILE '/tmp/x.xml' INTO TABLE t", My, true},
      {"SELECT * FROM t INTO OUTFILE '/tmp/t.txt'", My, true},
      {"SELECT a INTO DUMPFILE '/tmp/a' FROM t", My, true},
      {"TABLE t INTO OUTFILE '/tmp/t'", My, true},
      {"SELECT a INTO @v FROM t", My, false},
      {"BINLOG 'AAAA'", My, true},
      {"INSTALL PLUGIN p SONAME 'p.so'", My, true},
      {"UNINSTALL SONAME 'p'", My, true},
      {"SET GLOBAL max_connections = 1", My, true},
      {"SET PERSIST max_connections = 1", My, true},
      {"SET @@global.max_connections = 1", My, true},
      {"SET sql_mode = '', GLOBAL max_connections = 1", My, true},
      {"SET PASSWORD FOR u = PASSWORD('x')", My, true},
      {"SET sql_mode = ''", My, false},
      {"SET @x = 1", My, false},
      {"KILL 42", My, true},
      {"KILL QUERY 42", My, true},
      {"SHUTDOWN", My, true},
      {"RESET MASTER", My, true},
      {"PURGE BINARY LOGS TO 'b.000003'", My, true},
      {"CHANGE MASTER TO MASTER_HOST = 'h'", My, true},
      {"START SLAVE", My, true},
      {"STOP REPLICA", My, true},
      {"FLUSH TABLES WITH READ LOCK", My, true},
      {"BEGIN NOT ATOMIC DELETE FROM t; END", My, true},
      {"/*!DELETE*/ FROM t", My, true},
      {"/*!50000 DELETE */ FROM t", My, true},
      {"/*M!100100 DROP TABLE t */", My, true},
      {"/*!99999 x */ DELETE FROM t", My, true},
      {"REFRESH MATERIALIZED VIEW mv", PG, true},
      {"CLUSTER t USING t_pkey", PG, true},
      {"REINDEX TABLE t", PG, true},
      {"COMMENT ON TABLE t IS 'x'", PG, true},
      {"SECURITY LABEL ON TABLE t IS 'x'", PG, true},
      {"REASSIGN OWNED BY a TO b", PG, true},
      {"IMPORT FOREIGN SCHEMA s FROM SERVER srv INTO public", PG, true},
      {"LOAD 'auto_explain'", PG, true},
      {"RESET search_path", PG, false},
      {"ATTACH DATABASE '/tmp/x.db' AS x", Lite, true},
      {"DETACH DATABASE x", Lite, true},
      {"VACUUM INTO '/tmp/copy.db'", Lite, true},
      {"VACUUM", Lite, false},
      {"PRAGMA journal_mode = DELETE", Lite, true},
      {"PRAGMA main.user_version = 5", Lite, true},
      {"PRAGMA foreign_keys(0)", Lite, true},
      {"PRAGMA wal_checkpoint(TRUNCATE)", Lite, true},
      {"PRAGMA optimize", Lite, true},
      {"PRAGMA table_info(t)", Lite, false},
      {"PRAGMA integrity_check", Lite, false},
      {"\xEF\xBB\xBF" "DELETE FROM t", All, true},
      {"\xE2\x80\x8B" "DELETE FROM t", All, true},
      // What a function does cannot be known without running it.
      {"SELECT delete_everything()", All, false},
  };
  for (const Case& c : cases) {
    for (const auto& [dialect, bit] : kDialects) {
      if ((c.dialects & bit) == 0) continue;
      auto got = splitAndClassifySQL(c.sql, dialect);
      ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().text();
      // BEGIN NOT ATOMIC DELETE FROM t; END has to stay one statement although it holds a
      // semicolon.
      ASSERT_EQ(got->size(), 1u) << c.sql;
      EXPECT_EQ(got->front().risky, c.risky) << c.sql << " /" << bit;
    }
  }
}

// Only a plain read may be cancelled once enough rows have come; anything else that may leave
// state in the session gets its connection reset.
TEST(SplitAndClassifySQL, CancellableAndSessionChanging) {
  // The two flags are not opposites. EXPLAIN ANALYZE SELECT and a plain INSERT have both false:
  // they must run to the end, yet leave nothing behind in the session. No row has both true, since
  // a statement that may change the session must not be cut short.
  struct Case {
    std::string sql;
    unsigned dialects;
    bool cancellable;
    bool changesSession;
  };
  // A call to a function may do anything to the session, so in PostgreSQL and MySQL a name
  // followed by a parenthesis loses cancellable and sets changesSession; even count(*) and CAST(a
  // AS DECIMAL(10, 2)) do. Parentheses after IN, EXISTS, JOIN and VALUES, or around the column
  // list of an INSERT, are not calls and must not trigger this. SQLite rows expect count(*) to
  // leave the session unchanged. Temporary tables are caught by keyword and also by the schema
  // name pg_temp.
  const Case cases[] = {
      {"SELECT * FROM t WHERE a IN (1, 2) AND EXISTS (SELECT 1)", All, true, false},
      {"VALUES (1)", PG, true, false},
      {"TABLE t", PG, true, false},
      {"WITH x AS (SELECT 1) SELECT * FROM x JOIN (SELECT 2) y ON true", PG, true, false},
      {"SELECT CAST(a AS DECIMAL(10, 2)) FROM t", PG | My, false, true},
      {"SELECT count(*) FROM t", PG | My, false, true},
      {"SELECT nextval('s')", PG, false, true},
      {"SELECT s.f(1)", PG, false, true},
      {"SELECT \"f\"(1)", PG, false, true},
      {"SELECT @a := 1", My, false, true},
      {"SELECT a INTO @v FROM t", My, false, true},
      {"EXPLAIN ANALYZE SELECT * FROM t", PG, false, false},
      {"SHOW search_path", PG, false, false},
      {"INSERT INTO t (a, b) VALUES (1, 2)", All, false, false},
      {"INSERT INTO s.t (a) SELECT a FROM u", PG, false, false},
      {"UPDATE t SET a = lower(a)", PG | My, false, true},
      {"CREATE TEMP TABLE x (a int)", PG | Lite, false, true},
      {"CREATE TEMPORARY TABLE x (a INT)", My, false, true},
      {"CREATE TABLE pg_temp.x (a int)", PG, false, true},
      {"SET search_path = x", PG, false, true},
      {"SET sql_mode = ''", My, false, true},
      {"USE other", My, false, true},
      {"LOCK TABLES t WRITE", My, false, true},
      {"PREPARE s FROM 'SELECT 1'", My, false, true},
      {"LISTEN ch", PG, false, true},
      {"DO $$ BEGIN PERFORM set_config('a.b', 'c', false); END $$", PG, false, true},
      {"CALL p()", PG | My, false, true},
      {"ATTACH DATABASE '/tmp/x.db' AS x", Lite, false, true},
      {"PRAGMA foreign_keys = OFF", Lite, false, true},
      {"PRAGMA table_info(t)", Lite, false, false},
      {"SELECT count(*) FROM t", Lite, false, false},
      {"CALL p()", Lite, false, false},
      {"/*!40101 SELECT 1 */", My, false, false},
  };
  for (const Case& c : cases) {
    for (const auto& [dialect, bit] : kDialects) {
      if ((c.dialects & bit) == 0) continue;
      auto got = splitAndClassifySQL(c.sql, dialect);
      ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().text();
      ASSERT_EQ(got->size(), 1u) << c.sql;
      EXPECT_EQ(got->front().cancellable, c.cancellable) << c.sql << " /" << bit;
      EXPECT_EQ(got->front().changesSession, c.changesSession) << c.sql << " /" << bit;
    }
  }
}

// With // as the delimiter, "SELECT 1; DELETE FROM t" goes out as one statement, though it holds
// two parts.
TEST(SplitAndClassifySQL, PartsBetweenCustomDelimitersAreEachClassified) {
  auto got = splitAndClassifySQL("DELIMITER //\nSELECT 1; DELETE FROM t//", SQLDialect::MySQL);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  // The kind comes from the first part, while the risk is gathered from all of them: the DELETE in
  // second place makes the whole risky and rules out cancelling it.
  EXPECT_EQ(got->front().kind, "query");
  EXPECT_TRUE(got->front().risky);
  EXPECT_FALSE(got->front().cancellable);
  // A transaction keyword must be found in a later part too; checking just the leading word,
  // SELECT, would let the COMMIT through.
  auto refused = splitAndClassifySQL("DELIMITER //\nSELECT 1; COMMIT//", SQLDialect::MySQL);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), transactionMessage("COMMIT"));
}

TEST(SplitAndClassifySQL, SplitsWhereTheEngineDoes) {
  // PostgreSQL reads E'\'' as one quote: the DELETE after it is a statement of its own
  auto got = splitAndClassifySQL("SELECT E'\\''; DELETE FROM t; --'", SQLDialect::Postgres);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // After the C++ escapes the text is SELECT E'\''; DELETE FROM t; --'. With \' read as an escaped
  // quote, the string ends before the first semicolon, and the trailing comment adds no statement,
  // which makes two. If the backslash were an ordinary character, '' would be a doubled quote and
  // the string would run to the last quote, hiding the DELETE in a single harmless-looking SELECT.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].sql, "DELETE FROM t");
  EXPECT_TRUE((*got)[1].risky);
}

// Deep nesting can exhaust the stack of code that recurses once per level. The call must still
// succeed and give the ordinary answer for a SELECT, not an error.
TEST(SplitAndClassifySQL, DeeplyNestedStatementFallsBackWithoutCrashing) {
  // The parentheses balance, so the depth of 20000 is the one unusual thing about this statement.
  std::string nested = "SELECT " + std::string(20000, '(') + "1" + std::string(20000, ')');
  expectClassified({nested, PG, "query", false});
}

TEST(SplitAndClassifySQL, KeepsOrderTextAndComments) {
  Result<std::vector<ClassifiedStatement>> got = splitAndClassifySQL(
      "/* a /* nested */ b */ SELECT 1;\n DELETE FROM t -- why\n; CREATE TABLE u (a int)", SQLDialect::Postgres);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Each statement's text loses the white space around it but keeps its comments: the newline
  // before the second semicolon goes, "-- why" stays.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].sql, "/* a /* nested */ b */ SELECT 1");
  EXPECT_EQ((*got)[0].kind, "query");
  EXPECT_FALSE((*got)[0].risky);
  EXPECT_EQ((*got)[1].sql, "DELETE FROM t -- why");
  EXPECT_EQ((*got)[1].kind, "mutation");
  EXPECT_TRUE((*got)[1].risky);
  EXPECT_EQ((*got)[2].sql, "CREATE TABLE u (a int)");
  EXPECT_EQ((*got)[2].kind, "ddl");
}

// One bad statement refuses the whole script, wherever it stands, so no part of the list is
// returned for running.
TEST(SplitAndClassifySQL, Failures) {
  struct Case {
    std::string sql;
    SQLDialect dialect;
    std::string error;
  };
  // Compared byte for byte, including the ellipsis character, so the source encoding has to match
  // that of the message in the classifier.
  const std::string copy =
      "Validation error: COPY to or from the client is not supported; use COPY with a server file or INSERT … SELECT";
  // The order of checks shows in the rows with several problems. "SELECT 1; BEGIN; SELECT 'open"
  // reports the unterminated string and not BEGIN, so the whole text must split cleanly before
  // transaction keywords are reported. With RELEASE followed by ROLLBACK, the first one is named.
  // COPY is refused for STDIN and STDOUT in any letter case; COPY to a server file is accepted in
  // KindsAndRisk and marked risky.
  const Case cases[] = {
      {"begin; SELECT 1", SQLDialect::Postgres, transactionMessage("BEGIN")},
      {"SELECT 1; start Transaction", SQLDialect::MySQL, transactionMessage("START TRANSACTION")},
      {"SELECT 1; COMMIT", SQLDialect::Postgres, transactionMessage("COMMIT")},
      {"SELECT 1;\nRELEASE SAVEPOINT a; ROLLBACK", SQLDialect::Postgres, transactionMessage("RELEASE")},
      {"UPDATE t SET a = 1; END", SQLDialect::SQLite, transactionMessage("END")},
      {"\xEF\xBB\xBF" "BEGIN; INSERT INTO t VALUES (1)", SQLDialect::SQLite, transactionMessage("BEGIN")},
      {"SET autocommit = 0; INSERT INTO t VALUES (1)", SQLDialect::MySQL, transactionMessage("SET AUTOCOMMIT")},
      {"ABORT", SQLDialect::Postgres, transactionMessage("ABORT")},
      {"SELECT 'open", SQLDialect::Postgres, "Validation error: sql contains an unterminated string or comment"},
      {"SELECT 1; BEGIN; SELECT 'open", SQLDialect::Postgres,
       "Validation error: sql contains an unterminated string or comment"},
      {";;;", SQLDialect::Postgres, "Validation error: the 'sql' parameter does not contain any executable statements"},
      {"-- only", SQLDialect::MySQL, "Validation error: the 'sql' parameter does not contain any executable statements"},
      {"SELECT 1; COPY t FROM STDIN", SQLDialect::Postgres, copy},
      {"copy (SELECT 1) TO stdout WITH (FORMAT csv)", SQLDialect::Postgres, copy},
  };
  for (const Case& c : cases) {
    Result<std::vector<ClassifiedStatement>> got = splitAndClassifySQL(c.sql, c.dialect);
    ASSERT_FALSE(got.has_value()) << c.sql;
    EXPECT_EQ(got.error().text(), c.error) << c.sql;
    // The kind is checked apart from the text because callers can branch on it. The null cause
    // shows that the refusal is an error of its own and does not wrap another one.
    EXPECT_TRUE(got.error().hasKind(ErrorKind::Validation)) << c.sql;
    EXPECT_EQ(got.error().cause(), nullptr) << c.sql;
  }
}

// Pins the word splitter beneath keyword detection: leadingSQLFields returns the words as written,
// leadingSQLKeyword the first of them in upper case, and both give an empty result when nothing
// but comments or parentheses is found.
TEST(LeadingSQLFields, Table) {
  struct Case {
    std::string statement;
    SQLDialect dialect;
    std::vector<std::string> words;
    std::string keyword;
  };
  const Case cases[] = {
      {"  -- c\n /* a /* b */ */ ((  select  a,b\tfrom\n t", SQLDialect::Postgres, {"select", "a,b", "from", "t"}, "SELECT"},
      {"((SELECT 1))", SQLDialect::Postgres, {"SELECT", "1))"}, "SELECT"},
      {"( /* x */ ( delete from t", SQLDialect::Postgres, {"delete", "from", "t"}, "DELETE"},
      {"-- no newline", SQLDialect::Postgres, {}, ""},
      {"/* open /* */", SQLDialect::Postgres, {}, ""},
      {"(((", SQLDialect::Postgres, {}, ""},
      {"", SQLDialect::Postgres, {}, ""},
      {"# c\nshow tables", SQLDialect::MySQL, {"show", "tables"}, "SHOW"},
      {"# c\nshow tables", SQLDialect::Postgres, {"#", "c", "show", "tables"}, "#"},
      {"\xC2\xA0vacuum\xE2\x80\x83 full", SQLDialect::SQLite, {"vacuum", "full"}, "VACUUM"},
      {"s\xC3\xA9lect 1", SQLDialect::Postgres, {"s\xC3\xA9lect", "1"}, "S\xC3\xA9LECT"},
      {"\xEF\xBB\xBF" "begin", SQLDialect::SQLite, {"\xEF\xBB\xBF" "begin"}, "BEGIN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leadingSQLFields(c.statement, c.dialect), c.words) << c.statement;
    EXPECT_EQ(leadingSQLKeyword(c.statement, c.dialect), c.keyword) << c.statement;
  }
}

// The parser keeps per-thread state; classifying from many threads at once must give the same
// answers as from one.
TEST(SplitAndClassifySQL, ConcurrentCallsAgree) {
  // Mixes statements that take different routes through the classifier. The backquoted `t` is not
  // valid PostgreSQL, so that statement exercises the keyword fallback in the middle of parsed
  // ones.
  const std::string script =
      "SELECT 1; WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d; SELECT * INTO n FROM t; "
      "INSERT INTO t VALUES (1); SELECT ((((1)))); EXPLAIN ANALYZE DELETE FROM t; VACUUM; "
      "SELECT 'unparsable' FROM `t`; CREATE TABLE z (a int)";
  // Computed before any thread starts and merely read afterwards, so the threads can share it
  // without a lock.
  Result<std::vector<ClassifiedStatement>> expected = splitAndClassifySQL(script, SQLDialect::Postgres);
  ASSERT_TRUE(expected.has_value()) << expected.error().text();
  // Atomic because eight threads may add to it at the same time.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by reference is sound because all threads are joined before these locals go out of
    // scope. No ASSERT may be placed between here and the joins: its early return would destroy
    // running threads and end the program.
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        Result<std::vector<ClassifiedStatement>> got = splitAndClassifySQL(script, SQLDialect::Postgres);
        // The order matters: the size is read only when there is a value, and equal sizes keep the
        // index k below within both vectors.
        bool same = got.has_value() && got->size() == expected->size();
        for (size_t k = 0; same && k < got->size(); ++k) {
          same = (*got)[k].sql == (*expected)[k].sql && (*got)[k].kind == (*expected)[k].kind &&
                 (*got)[k].risky == (*expected)[k].risky;
        }
        // Adds at most one per round, so the final count is the number of differing rounds out of
        // 8 * 100 = 800.
        if (!same) ++mismatches;
      }
    });
  }
  // Joining first makes sure that the count is final when it is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Agreement alone would also hold if all runs were wrong in the same way, so the kinds of the
  // baseline are checked too. The second statement is a mutation although it ends in a SELECT, the
  // third is ddl because of INTO n, and the sixth stays a query since EXPLAIN leads it.
  std::vector<std::string_view> kinds;
  for (const ClassifiedStatement& s : *expected) kinds.push_back(s.kind);
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"query", "mutation", "ddl", "mutation", "query", "query", "other",
                                                  "query", "ddl"}));
}

}  // namespace
}  // namespace quenra::db
