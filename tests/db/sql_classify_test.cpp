#include "db/sql_classify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"

namespace quenra::db {
namespace {

std::string transactionMessage(std::string_view keyword) {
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
  const Case cases[] = {
      {"SELECT", "query"},     {"WITH", "query"},       {"SHOW", "query"},     {"DESC", "query"},
      {"DESCRIBE", "query"},   {"EXPLAIN", "query"},    {"PRAGMA", "query"},   {"VALUES", "query"},
      {"TABLE", "query"},      {"INSERT", "mutation"},  {"UPDATE", "mutation"}, {"DELETE", "mutation"},
      {"MERGE", "mutation"},   {"REPLACE", "mutation"}, {"CREATE", "ddl"},     {"DROP", "ddl"},
      {"ALTER", "ddl"},        {"TRUNCATE", "ddl"},     {"RENAME", "ddl"},     {"GRANT", "ddl"},
      {"REVOKE", "ddl"},       {"VACUUM", "other"},     {"SET", "other"},      {"CALL", "other"},
      {"SELECTED", "other"},   {"'SELECT'", "other"},
  };
  for (const Case& c : cases) {
    for (bool mysql : {false, true}) {
      std::string upper = std::string(c.keyword) + " x";
      EXPECT_EQ(classifySQLStatement(upper, mysql), c.kind) << upper;
      std::string lower = "/* c */ (" + toLower(c.keyword) + "\tx";
      EXPECT_EQ(classifySQLStatement(lower, mysql), c.kind) << lower;
    }
  }
  EXPECT_EQ(classifySQLStatement("-- nothing", false), "other");
}

TEST(ClassifySQLStatement, DataChangingWithClauseWithoutParser) {
  struct Case {
    std::string statement;
    std::string_view kind;
  };
  const Case cases[] = {
      {"WITH `x` AS (SELECT 1) SELECT * FROM `x`", "query"},
      {"WITH `x` AS (SELECT 1) DELETE `t` FROM `t` JOIN `x`", "mutation"},
      {"WITH RECURSIVE `x` (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM `x`) UPDATE `t` SET a = 1", "mutation"},
      {"(WITH `x` AS (SELECT 1) INSERT INTO `t` SELECT * FROM `x`)", "mutation"},
      {"WITH d AS (DELETE FROM `t` RETURNING *) SELECT * FROM d", "mutation"},
      {"WITH d AS ((UPDATE `t` SET a = 1 RETURNING a)) SELECT * FROM d", "mutation"},
      {"WITH `x` AS (SELECT 'DELETE FROM t', \"UPDATE\" FROM `t`) SELECT * FROM `x` FOR UPDATE", "query"},
      {"WITH `x` AS (SELECT replace(a, 'b', 'c') FROM `t`) SELECT * FROM `x`", "query"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifySQLStatement(c.statement, true), c.kind) << c.statement;
  }
}

TEST(TransactionControlKeyword, Table) {
  struct Case {
    std::string statement;
    std::string_view keyword;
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
      {"-- note\n(begin", "BEGIN"},
      {"COMMIT/* done */", "COMMIT"},
      {"STARTING", ""},
      {"START SLAVE", ""},
      {"START", ""},
      {"BEGINNING", ""},
      {"SELECT 'BEGIN'", ""},
      {"ENDLESS", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    for (bool mysql : {false, true}) {
      EXPECT_EQ(transactionControlKeyword(c.statement, mysql), c.keyword) << c.statement;
    }
  }
}

struct ClassifyCase {
  std::string sql;
  bool mysql;
  std::string_view kind;
  bool risky;
};

void expectClassified(const ClassifyCase& c) {
  Result<std::vector<ClassifiedStatement>> got = splitAndClassifySQL(c.sql, c.mysql);
  ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().text();
  ASSERT_EQ(got->size(), 1u) << c.sql;
  EXPECT_EQ(got->front().kind, c.kind) << c.sql;
  EXPECT_EQ(got->front().risky, c.risky) << c.sql;
}

TEST(SplitAndClassifySQL, KindsAndRisk) {
  const ClassifyCase cases[] = {
      {"((SELECT 1))", false, "query", false},
      {"/* why */ DELETE FROM t WHERE id = 1", false, "mutation", true},
      {"INSERT INTO t VALUES (1)", false, "mutation", true},
      {"UPDATE t SET a = 1", false, "mutation", true},
      {"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", false, "mutation", true},
      {"CALL refresh_all()", false, "other", true},
      {"DO $$ BEGIN PERFORM 1; END $$", false, "other", true},
      {"COPY t TO STDOUT", false, "other", true},
      {"SHOW search_path", false, "query", false},
      {"EXPLAIN SELECT * FROM t", false, "query", false},
      {"EXPLAIN DELETE FROM t", false, "query", false},
      {"VACUUM", false, "other", false},
      {"SET search_path = public", false, "other", false},
      {"SELECT 1 UNION SELECT 2", false, "query", false},
      {"SELECT 1 INTERSECT SELECT 2", false, "query", false},
      {"SELECT 1 EXCEPT SELECT 2", false, "query", false},
      {"TABLE t", false, "query", false},
      {"VALUES (1), (2)", false, "query", false},
      {"SELECT * FROM t FOR UPDATE", false, "query", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false, "query", false},
      {"WITH x AS (SELECT 1) DELETE FROM t USING x", false, "mutation", true},
      {"CREATE TABLE t (a int)", false, "ddl", true},
      {"CREATE VIEW v AS SELECT 1", false, "ddl", true},
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1", false, "ddl", true},
      {"CREATE TABLE t2 AS SELECT 1", false, "ddl", true},
      {"DROP TABLE t", false, "ddl", true},
      {"TRUNCATE t", false, "ddl", true},
      {"ALTER TABLE t ADD COLUMN b int", false, "ddl", true},
      {"GRANT SELECT ON t TO someone", false, "ddl", true},
      {"CREATE INDEX i ON t (a)", false, "ddl", true},
      // The parser calls these SELECT, yet they change data or schema.
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", false, "mutation", true},
      {"WITH u AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM u", false, "mutation", true},
      {"WITH i AS (INSERT INTO t VALUES (1) RETURNING *) SELECT 1 UNION SELECT 2", false, "mutation", true},
      {"WITH m AS (MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE) SELECT 1", false, "mutation", true},
      {"SELECT * INTO new_t FROM t", false, "ddl", true},
      {"SELECT 1 AS a INTO TEMP new_t UNION SELECT 2", false, "ddl", true},
      // Statements that run another one.
      {"EXPLAIN ANALYZE DELETE FROM t", false, "query", true},
      {"EXPLAIN (ANALYZE, BUFFERS) UPDATE t SET a = 1", false, "query", true},
      {"EXPLAIN (ANALYZE true) SELECT * INTO t2 FROM t", false, "query", true},
      {"EXPLAIN (ANALYZE false) DELETE FROM t", false, "query", false},
      {"EXPLAIN (ANALYZE off) DELETE FROM t", false, "query", false},
      {"EXPLAIN (ANALYZE 0) DELETE FROM t", false, "query", false},
      {"EXPLAIN ANALYZE SELECT * FROM t", false, "query", false},
      {"PREPARE p AS DELETE FROM t WHERE id = $1", false, "other", true},
      {"PREPARE q AS SELECT $1::int", false, "other", false},
      // Text that PostgreSQL reads as several statements although the splitter saw one.
      {"SELECT E'\\''; DELETE FROM t; --'", false, "query", true},
      // MySQL and SQLite syntax the parser rejects: the keyword table decides.
      {"SELECT * FROM `t` # note", true, "query", false},
      {"DESCRIBE `t`", true, "query", false},
      {"PRAGMA table_info(`t`)", false, "query", false},
      {"REPLACE INTO `t` VALUES (1)", true, "mutation", true},
      {"DELETE/**/FROM `t` WHERE id = 1", true, "mutation", true},
      {"WITH `x` AS (SELECT 1) DELETE `t` FROM `t` JOIN `x`", true, "mutation", true},
      {"WITH `x` AS (SELECT 1) SELECT * FROM `x`", true, "query", false},
      {"EXPLAIN ANALYZE DELETE FROM `t`", true, "query", true},
      {"EXPLAIN ANALYZE SELECT * FROM `t`", true, "query", false},
      {"EXPLAIN FORMAT=TREE DELETE FROM `t`", true, "query", false},
      {"ANALYZE DELETE FROM `t` WHERE a = 'x\\''", true, "other", true},
      {"ANALYZE TABLE `t`", true, "other", false},
      {"LOCK TABLES `t` WRITE", true, "other", false},
  };
  for (const ClassifyCase& c : cases) expectClassified(c);
}

TEST(SplitAndClassifySQL, DeeplyNestedStatementFallsBackWithoutCrashing) {
  std::string nested = "SELECT " + std::string(20000, '(') + "1" + std::string(20000, ')');
  expectClassified({nested, false, "query", false});
}

TEST(SplitAndClassifySQL, KeepsOrderTextAndComments) {
  Result<std::vector<ClassifiedStatement>> got =
      splitAndClassifySQL("/* a /* nested */ b */ SELECT 1;\n DELETE FROM t -- why\n; CREATE TABLE u (a int)", false);
  ASSERT_TRUE(got.has_value()) << got.error().text();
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

TEST(SplitAndClassifySQL, Failures) {
  struct Case {
    std::string sql;
    bool mysql;
    std::string error;
  };
  const Case cases[] = {
      {"begin; SELECT 1", false, transactionMessage("BEGIN")},
      {"SELECT 1; start Transaction", true, transactionMessage("START TRANSACTION")},
      {"SELECT 1; COMMIT", false, transactionMessage("COMMIT")},
      {"SELECT 1;\nRELEASE SAVEPOINT a; ROLLBACK", false, transactionMessage("RELEASE")},
      {"UPDATE t SET a = 1; END", false, transactionMessage("END")},
      {"SELECT 'open", false, "Validation error: sql contains an unterminated string or comment"},
      {"SELECT 1; BEGIN; SELECT 'open", false, "Validation error: sql contains an unterminated string or comment"},
      {";;;", false, "Validation error: the 'sql' parameter does not contain any executable statements"},
      {"-- only", true, "Validation error: the 'sql' parameter does not contain any executable statements"},
  };
  for (const Case& c : cases) {
    Result<std::vector<ClassifiedStatement>> got = splitAndClassifySQL(c.sql, c.mysql);
    ASSERT_FALSE(got.has_value()) << c.sql;
    EXPECT_EQ(got.error().text(), c.error) << c.sql;
    EXPECT_TRUE(got.error().hasKind(ErrorKind::Validation)) << c.sql;
    EXPECT_EQ(got.error().cause(), nullptr) << c.sql;
  }
}

// The parser keeps per-thread state; classifying from many threads at once must give the same
// answers as from one.
TEST(SplitAndClassifySQL, ConcurrentCallsAgree) {
  const std::string script =
      "SELECT 1; WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d; SELECT * INTO n FROM t; "
      "INSERT INTO t VALUES (1); SELECT ((((1)))); EXPLAIN ANALYZE DELETE FROM t; VACUUM; "
      "SELECT 'unparsable' FROM `t`; CREATE TABLE z (a int)";
  Result<std::vector<ClassifiedStatement>> expected = splitAndClassifySQL(script, false);
  ASSERT_TRUE(expected.has_value());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        Result<std::vector<ClassifiedStatement>> got = splitAndClassifySQL(script, false);
        bool same = got.has_value() && got->size() == expected->size();
        for (size_t k = 0; same && k < got->size(); ++k) {
          same = (*got)[k].sql == (*expected)[k].sql && (*got)[k].kind == (*expected)[k].kind &&
                 (*got)[k].risky == (*expected)[k].risky;
        }
        if (!same) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  std::vector<std::string_view> kinds;
  for (const ClassifiedStatement& s : *expected) kinds.push_back(s.kind);
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"query", "mutation", "ddl", "mutation", "query", "query", "other",
                                                  "query", "ddl"}));
}

}  // namespace
}  // namespace quenra::db
