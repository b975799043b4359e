// database_execute against the real PostgreSQL, MariaDB and SQLite: scripts of several statements,
// a failing statement that keeps the earlier results, row caps, values of every kind, validation,
// the destructive-SQL confirmation with each answer, and the call's deadline.

#include "db/database_execute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/database_confirm.h"
#include "db/database_test_support.h"
#include "core/reply_budget.h"
#include "mcp/schema_validator.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;
using namespace std::chrono_literals;

// One database to run the whole suite against. The label ends up in both the test name and the
// table name, so it must stay valid in each.
struct Engine {
  const char* label;
  DatabaseKind kind;
  // Read only on the SQLite path of SetUp; the server engines ignore it.
  bool inMemory = false;
};

// Gives each test its own pool, directory and table name, and sends its SQL through
// databaseExecute itself, so even setup statements pass the reply checks in call().
class DatabaseExecuteTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine& e = GetParam();
    config::DatabaseConfig c;
    if (e.kind == DatabaseKind::Postgres) {
      QUENRA_REQUIRE_SERVICE("QUENRA_TEST_PG_URL");
      c = test::serviceConfig(e.kind, "main");
    } else if (e.kind == DatabaseKind::MySQL) {
      QUENRA_REQUIRE_SERVICE("QUENRA_TEST_MYSQL_URL");
      c = test::serviceConfig(e.kind, "main");
    } else {
      // Tests create a table in one call and read it in the next, so the in-memory database has to
      // outlive a single call within the pool.
      c = test::sqliteConfig("main", e.inMemory ? ":memory:" : dir.file("exec.db"));
    }
    // Kept so that call() can search replies and errors for them.
    user = c.user;
    password = c.password;
    cfg = test::configWith(c);
    table = test::uniqueTable(std::string("dbtools_exec_") + e.label);
    // Clears a table of the same name before the test creates its own.
    run("DROP TABLE IF EXISTS " + table);
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp stopped early. In that case cfg has no database
    // yet and the DROP would fail on an unknown connection.
    if (!cfg.databases.empty()) run("DROP TABLE IF EXISTS " + table);
  }

  // Runs the script on connection "main" and checks what must hold for any reply: it matches the
  // published output schema, both encoders give the same bytes, and no credential shows up. Output
  // and error are examined separately because a script that fails halfway returns both.
  ToolOutcome<DatabaseExecuteOutput> call(const std::string& sql, std::optional<int64_t> maxRows = std::nullopt,
                                          std::optional<int64_t> timeoutSecs = std::nullopt,
                                          const Reporter& reporter = {}) {
    DatabaseExecuteInput in{"main", sql, timeoutSecs, maxRows};
    auto r = databaseExecute(Context::background(), cfg, pool, reporter, in);
    if (r.output) {
      Json encoded = record::toJson(*r.output);
      EXPECT_EQ(mcp::validateAgainstSchema(record::schemaFor<DatabaseExecuteOutput>(), encoded), std::nullopt)
          << encoded.dump();
      // The reply is written straight from the record: the same bytes as the encoded value.
      EXPECT_EQ(record::toJsonText(*r.output), dumpJson(encoded));
      for (const std::string& secret : {user, password}) {
        // Searching for an empty string succeeds at position 0, so an engine without credentials
        // would fail the check if this guard were dropped.
        if (!secret.empty()) {
          EXPECT_EQ(encoded.dump().find(secret), std::string::npos);
        }
      }
    }
    if (r.error && !password.empty()) {
      EXPECT_EQ(r.error->text().find(password), std::string::npos);
    }
    return r;
  }

  // For statements that are expected to succeed. The error text is streamed only when the check
  // fails, which is the only time r.error may be dereferenced. On failure the caller gets an empty
  // output, so code that indexes results should check the size first.
  DatabaseExecuteOutput run(const std::string& sql, std::optional<int64_t> maxRows = std::nullopt) {
    auto r = call(sql, maxRows);
    EXPECT_FALSE(r.error) << sql << ": " << r.error->text();
    EXPECT_TRUE(r.output);
    return r.output ? std::move(*r.output) : DatabaseExecuteOutput{};
  }

  // Counts the rows of the test's table, optionally filtered. It returns -1, which no COUNT can
  // give, when the reply has an unexpected shape.
  int64_t count(const std::string& where = "") {
    auto out = run("SELECT COUNT(*) AS n FROM " + table + (where.empty() ? "" : " WHERE " + where));
    if (out.results.size() != 1 || out.results[0].rows.size() != 1) return -1;
    return out.results[0].rows.row(0).at("n").get<int64_t>();
  }

  bool isPostgres() const { return GetParam().kind == DatabaseKind::Postgres; }
  // A query that far outlasts the one-second deadline. SQLite gets a recursion without an end
  // condition in place of a sleep function, so only an interruption can stop it.
  std::string sleepQuery() const {
    switch (GetParam().kind) {
      case DatabaseKind::Postgres: return "SELECT pg_sleep(30)";
      case DatabaseKind::MySQL: return "SELECT SLEEP(30)";
      default: return "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT max(i) FROM r";
    }
  }

  // Members are destroyed in reverse order, so the pool goes before the directory that holds its
  // SQLite file. Keep dir declared ahead of pool.
  test::TempDir dir;
  config::Config cfg;
  DatabasePool pool;
  std::string table, user, password;
};

// Checks splitting, classification and per-statement results in one script. The trailing comment
// and the missing final semicolon are deliberate parts of the input.
TEST_P(DatabaseExecuteTest, ScriptOfSeveralStatements) {
  // Each variant numbers the rows from 1 by itself, which the ids expected below rely on.
  const std::string idType =
      isPostgres() ? "serial" : (GetParam().kind == DatabaseKind::MySQL ? "INT AUTO_INCREMENT" : "INTEGER");
  auto r = call("CREATE TABLE " + table + " (id " + idType +
                " PRIMARY KEY, v VARCHAR(20));\n"
                "INSERT INTO " +
                table +
                " (v) VALUES ('a'), ('b'), ('c');  -- three rows\n"
                "UPDATE " +
                table +
                " SET v = 'z' WHERE v <> 'a';\n"
                "SELECT id, v FROM " +
                table + " ORDER BY id");
  // Fatal, because the next line dereferences the output.
  ASSERT_FALSE(r.error) << r.error->text();
  const DatabaseExecuteOutput& out = *r.output;
  EXPECT_EQ(out.statementCount, 4);
  ASSERT_EQ(out.results.size(), 4u);
  // rfind with position 0 looks only at the start of the text, so this is a prefix test. The time
  // taken varies and is checked by its ending alone.
  EXPECT_EQ(out.message.rfind("Executed 4 SQL statements, took ", 0), 0u) << out.message;
  EXPECT_EQ(out.message.substr(out.message.size() - 2), "ms");
  EXPECT_EQ(out.message.substr(out.message.size() - out.elapsed.size()), out.elapsed);

  EXPECT_EQ(out.results[0].statementKind, "ddl");
  EXPECT_EQ(out.results[1].statementKind, "mutation");
  // The echoed statement has lost its semicolon, and the comment that followed it belongs to no
  // statement.
  EXPECT_EQ(out.results[1].statement, "INSERT INTO " + table + " (v) VALUES ('a'), ('b'), ('c')");
  EXPECT_EQ(out.results[1].affectedRows, 3);
  // A row count belongs to queries; a mutation reports affected rows instead.
  EXPECT_FALSE(out.results[1].rowCount);
  if (isPostgres()) {
    EXPECT_FALSE(out.results[1].lastInsertId);
  } else {
    // For one INSERT of three rows MySQL reports the first generated id, 1, while SQLite reports
    // the last, 3. PostgreSQL has no such value, so the field stays absent there.
    EXPECT_EQ(out.results[1].lastInsertId, GetParam().kind == DatabaseKind::MySQL ? 1 : 3);
  }
  // The filter v <> 'a' matches 'b' and 'c', hence two rows, and the row with id 1 keeps its 'a'
  // below.
  EXPECT_EQ(out.results[2].affectedRows, 2);
  EXPECT_EQ(out.results[3].statementKind, "query");
  EXPECT_EQ(out.results[3].rowCount, 3);
  ASSERT_EQ(out.results[3].rows.size(), 3u);
  EXPECT_EQ(Json(out.results[3].rows.row(0)), Json::parse(R"({"id":1,"v":"a"})"));
  EXPECT_EQ(Json(out.results[3].rows.row(2)), Json::parse(R"({"id":3,"v":"z"})"));
  EXPECT_FALSE(out.results[3].truncation);

  // A single statement switches the message to the singular.
  auto one = run("SELECT 1 AS x");
  EXPECT_EQ(one.message.rfind("Executed 1 SQL statement, took ", 0), 0u) << one.message;
}

// A failure in the middle gives an error and an output together: the error describes the failing
// statement, the output holds what finished before it.
TEST_P(DatabaseExecuteTest, FailingStatementKeepsEarlierResultsAndStops) {
  run("CREATE TABLE " + table + " (v VARCHAR(20))");
  auto r = call("INSERT INTO " + table +
                " (v) VALUES ('kept');\n"
                "UPDATE " +
                table +
                " SET no_such_column = 1;\n"
                "INSERT INTO " +
                table + " (v) VALUES ('never')");
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(r.output);
  EXPECT_TRUE(r.error->hasKind(ErrorKind::Database));
  EXPECT_EQ(r.error->text().rfind("Database error: on connection 'main': ", 0), 0u) << r.error->text();
  const DatabaseExecuteOutput& out = *r.output;
  // Only completed statements are counted. The total of three appears in the message alone.
  EXPECT_EQ(out.statementCount, 1);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].affectedRows, 1);
  EXPECT_EQ(out.message.rfind("Executed 1 of 3 SQL statements before failure, took ", 0), 0u) << out.message;
  // no enclosing transaction: the first statement stays committed, the third was never sent
  EXPECT_EQ(count("v = 'kept'"), 1);
  EXPECT_EQ(count("v = 'never'"), 0);
}

// The table has five rows. A cap of 4 leaves one behind and sets the flag; a cap of 5 returns the
// same rows as no cap and must not set it, so reaching the cap is not enough to count as
// truncated.
TEST_P(DatabaseExecuteTest, MaxRowsTruncatesWithOneExtraRowAsProbe) {
  run("CREATE TABLE " + table + " (n INT)");
  run("INSERT INTO " + table + " VALUES (1), (2), (3), (4), (5)");
  const std::string select = "SELECT n FROM " + table + " ORDER BY n";
  struct Case {
    std::optional<int64_t> maxRows;
    size_t wantRows;
    bool wantTruncated;
  };
  for (const Case& c :
       {Case{1, 1, true}, Case{4, 4, true}, Case{5, 5, false}, Case{6, 5, false}, Case{std::nullopt, 5, false}}) {
    auto out = run(select, c.maxRows);
    ASSERT_EQ(out.results.size(), 1u);
    const auto& res = out.results[0];
    EXPECT_EQ(res.rows.size(), c.wantRows) << c.maxRows.value_or(-1);
    // The count is that of the rows returned, not of the rows the query could have produced.
    EXPECT_EQ(res.rowCount, static_cast<int64_t>(c.wantRows));
    EXPECT_EQ(res.truncation.has_value(), c.wantTruncated) << c.maxRows.value_or(-1);
    if (res.truncation) {
      Json t = record::toJson(*res.truncation);
      // Compares the complete object, so an extra key in the truncation record would fail here.
      EXPECT_EQ(t, Json::parse(R"({"truncated":true})"));
    }
    EXPECT_EQ(res.rows.row(0).at("n"), 1);
  }
  // mutations are not capped
  auto upd = run("UPDATE " + table + " SET n = n + 10", 1);
  EXPECT_EQ(upd.results[0].affectedRows, 5);
}

TEST_P(DatabaseExecuteTest, EmptyResultHasNoRowsAndCountZero) {
  run("CREATE TABLE " + table + " (n INT)");
  auto out = run("SELECT n FROM " + table);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].rowCount, 0);
  // The encoded form drops the empty rows list but keeps row_count at 0, which tells an empty
  // query from a mutation, where the count is absent.
  Json j = record::toJson(out.results[0]);
  EXPECT_FALSE(j.contains("rows")) << j.dump();
  EXPECT_EQ(j["row_count"], 0);
}

// One row with a value of each kind is read back through the JSON form, since that is what a
// client receives.
TEST_P(DatabaseExecuteTest, ValuesKeepTheirTypes) {
  std::string sql;
  switch (GetParam().kind) {
    case DatabaseKind::Postgres:
      sql =
          "SELECT 42 AS i, 1.5::float8 AS f, 12.50::numeric AS d, true AS b, NULL::text AS n, 'abc'::bytea AS bin, "
          "DATE '2024-03-09' AS dt, 'héllo' AS s";
      break;
    case DatabaseKind::MySQL:
      sql =
          "SELECT 42 AS i, CAST(1.5 AS DOUBLE) AS f, CAST(12.50 AS DECIMAL(5,2)) AS d, TRUE AS b, NULL AS n, "
          "CAST('abc' AS BINARY) AS bin, DATE '2024-03-09' AS dt, 'héllo' AS s";
      break;
    default:
      // SQLite reports a declared type only for table columns, not for bare expressions. The
      // values therefore go through a table so that DECIMAL, BOOLEAN and DATE can be recognised.
      run("CREATE TABLE " + table + " (i INTEGER, f REAL, d DECIMAL, b BOOLEAN, n TEXT, bin BLOB, dt DATE, s TEXT)");
      run("INSERT INTO " + table + " VALUES (42, 1.5, '12.50', 1, NULL, x'616263', '2024-03-09', 'héllo')");
      sql = "SELECT * FROM " + table;
  }
  auto out = run(sql);
  ASSERT_EQ(out.results.size(), 1u);
  ASSERT_EQ(out.results[0].rows.size(), 1u);
  const Json row(out.results[0].rows.row(0));
  EXPECT_EQ(row["i"], 42);
  EXPECT_EQ(row["f"], 1.5);
  EXPECT_TRUE(row["d"].is_string()) << row.dump();  // decimals stay exact text
  EXPECT_TRUE(row["n"].is_null());
  EXPECT_EQ(row["bin"], "YWJj");  // binary is Base64
  EXPECT_EQ(row["dt"], "2024-03-09");
  EXPECT_EQ(row["s"], "héllo");
  if (isPostgres()) {
    // The trailing zero shows that the value did not pass through a floating-point number, which
    // would have given 12.5.
    EXPECT_EQ(row["d"], "12.50");
  }
  if (GetParam().kind != DatabaseKind::MySQL) {  // MySQL's TRUE is the integer 1
    EXPECT_EQ(row["b"], true);
  }
}

// Most scripts here start with a valid INSERT, so the final count of zero proves that the whole
// script is checked before its first statement is sent.
TEST_P(DatabaseExecuteTest, RejectedBeforeAnythingRuns) {
  run("CREATE TABLE " + table + " (n INT)");
  struct Case {
    std::string sql;
    std::optional<int64_t> maxRows, timeout;
    std::string want;
  };
  const std::string insert = "INSERT INTO " + table + " VALUES (1)";
  // The NUL case gives its length, 15, explicitly: built from a plain C string it would end at the
  // first byte and add nothing to the INSERT.
  const Case cases[] = {
      {"   ", std::nullopt, std::nullopt, "Validation error: the 'sql' parameter is required"},
      {insert, std::nullopt, 0, "Validation error: 'timeout_secs' must be between 1 and 3600, got 0"},
      {insert, std::nullopt, 3601, "Validation error: 'timeout_secs' must be between 1 and 3600, got 3601"},
      {insert, 0, std::nullopt, "Validation error: 'max_rows' must be between 1 and 100000, got 0"},
      {insert, 100001, std::nullopt, "Validation error: 'max_rows' must be between 1 and 100000, got 100001"},
      {insert + "; COMMIT", std::nullopt, std::nullopt,
       "Validation error: transaction control statement (COMMIT) is not supported: database_execute runs each "
       "statement independently and may use a different pooled connection per statement, so transaction state and "
       "session-scoped settings do not persist across statements; run the work as a single atomic statement or use "
       "the database's native client for interactive transactions"},
      {insert + "; SELECT 'open", std::nullopt, std::nullopt,
       "Validation error: sql contains an unterminated string or comment"},
      {";;", std::nullopt, std::nullopt,
       "Validation error: the 'sql' parameter does not contain any executable statements"},
      {insert + std::string("\0; DROP TABLE x", 15), std::nullopt, std::nullopt,
       "Validation error: the 'sql' parameter must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    auto r = call(c.sql, c.maxRows, c.timeout);
    ASSERT_TRUE(r.error) << c.sql;
    // No output at all, unlike a failure during execution, which returns the statements already
    // done.
    EXPECT_FALSE(r.output) << c.sql;
    EXPECT_EQ(r.error->text(), c.want);
  }
  EXPECT_EQ(count(), 0);
}

// The one-second limit applies to the script as a whole. The quick first statement finishes and is
// reported; the slow second one is interrupted.
TEST_P(DatabaseExecuteTest, DeadlineCoversTheCallAndReturnsPromptly) {
  // A steady clock isn't moved by adjustments of the system time, which could otherwise distort
  // the measured span.
  const auto started = std::chrono::steady_clock::now();
  auto r = call("SELECT 1 AS warmup; " + sleepQuery(), std::nullopt, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(Sentinel::DeadlineExceeded)) << r.error->text();
  EXPECT_TRUE(r.error->hasKind(ErrorKind::Database));
  ASSERT_TRUE(r.output);
  EXPECT_EQ(r.output->statementCount, 1);
  // Generous for a loaded machine, yet only half of the 30 seconds the server queries would sleep
  // if they ran to their end.
  EXPECT_LT(took, 15s);
  // the connection pool is still usable afterwards
  EXPECT_EQ(run("SELECT 2 AS two").results.size(), 1u);
}

// The last argument turns the label into the test name's suffix, so labels must be unique and free
// of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Engines, DatabaseExecuteTest,
                         ::testing::Values(Engine{"Postgres", DatabaseKind::Postgres},
                                           Engine{"MySQL", DatabaseKind::MySQL},
                                           Engine{"SQLiteFile", DatabaseKind::SQLite},
                                           Engine{"SQLiteMemory", DatabaseKind::SQLite, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ----------------------------------------------------------------------- connection and confirm

TEST(DatabaseExecute, UnknownConnectionAndMissingName) {
  // Two connections are configured so that the error has a list of names to offer.
  test::TempDir dir;
  auto cfg = test::configWith(test::sqliteConfig("b", dir.file("b.db")), test::sqliteConfig("a", dir.file("a.db")));
  DatabasePool pool;
  auto r = databaseExecute(Context::background(), cfg, pool, {}, {"nope", "SELECT 1", std::nullopt, std::nullopt});
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.output);
  EXPECT_TRUE(r.error->hasKind(ErrorKind::Database));
  // The order of the names isn't part of the contract, so either one is accepted.
  EXPECT_TRUE(r.error->text() ==
                  "Database error: on connection 'nope': Not found: connection 'nope' not found "
                  "(available: a, b)" ||
              r.error->text() ==
                  "Database error: on connection 'nope': Not found: connection 'nope' not found "
                  "(available: b, a)")
      << r.error->text();
  // The lookup error stays reachable as the cause beneath the Database error, so callers can test
  // for NotFound without parsing text.
  ASSERT_NE(r.error->cause(), nullptr);
  EXPECT_TRUE(r.error->cause()->hasKind(ErrorKind::NotFound));

  // A blank name is rejected as plain validation, without the "on connection" prefix, as there is
  // no name to put in it.
  auto blank = databaseExecute(Context::background(), cfg, pool, {}, {" ", "SELECT 1", std::nullopt, std::nullopt});
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->text(), "Validation error: the 'connection' parameter is required");
}

// Two connections open the same SQLite file: "guarded" asks before destructive SQL, "plain"
// doesn't. Setup and row counts use "plain", so they never disturb the number of questions asked.
class ConfirmingConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = test::sqliteConfig("guarded", dir.file("guarded.db"));
    c.confirmDestructive = true;
    auto plain = test::sqliteConfig("plain", dir.file("guarded.db"));
    cfg = test::configWith(c, plain);
    setup("CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2), (3)");
  }
  // The ASSERT inside ends only this helper, not the test that called it.
  void setup(const std::string& sql) {
    auto r = databaseExecute(Context::background(), cfg, pool, {}, {"plain", sql, std::nullopt, std::nullopt});
    ASSERT_FALSE(r.error) << r.error->text();
  }
  // Returns -1 when the query gives no output, so a broken count can't pass for an empty table.
  int64_t rows() {
    auto r = databaseExecute(Context::background(), cfg, pool, {},
                             {"plain", "SELECT COUNT(*) AS n FROM t", std::nullopt, std::nullopt});
    return r.output ? r.output->results.at(0).rows.row(0).at("n").get<int64_t>() : -1;
  }
  // A reporter whose confirm callback counts the questions and gives the answer.
  Reporter answering(Result<ConfirmResult> answer) {
    Reporter r;
    // The callback writes into the fixture through this, so the reporter must not be used after
    // the test ends. The answer is captured by value and is the same for each question.
    r.confirm = [this, answer](const Context&, const std::string& message, const Json& schema) {
      ++asked;
      lastMessage = message;
      lastSchema = schema;
      return answer;
    };
    return r;
  }
  ToolOutcome<DatabaseExecuteOutput> call(const std::string& connection, const std::string& sql,
                                          const Reporter& reporter, std::optional<int64_t> timeout = std::nullopt) {
    return databaseExecute(Context::background(), cfg, pool, reporter, {connection, sql, timeout, std::nullopt});
  }

  test::TempDir dir;
  config::Config cfg;
  DatabasePool pool;
  int asked = 0;
  std::string lastMessage;
  Json lastSchema;
};

TEST_F(ConfirmingConnectionTest, EachAnswerDecidesWhetherTheScriptRuns) {
  struct Case {
    const char* label;
    // A failed result stands for a confirmation that broke down, as opposed to an answer from the
    // user.
    Result<ConfirmResult> answer;
    std::string wantError;  // empty: the DELETE ran
  };
  const std::vector<Case> cases = {
      {"decline", ConfirmResult{true, "decline", std::nullopt}, "Validation error: destructive SQL declined by user"},
      {"cancel", ConfirmResult{true, "cancel", std::nullopt}, "Validation error: destructive SQL cancelled by user"},
      {"accept false", ConfirmResult{true, "accept", Json{{"confirm", false}}},
       "Validation error: destructive SQL not confirmed: confirm must be boolean true"},
      {"strange", ConfirmResult{true, "dismiss", std::nullopt},
       "Validation error: unrecognised elicitation action \"dismiss\""},
      {"failed", fail(Error::plain("validating content: /confirm: required")),
       "Validation error: destructive-SQL confirmation failed: validating content: /confirm: required"},
      {"accept true", ConfirmResult{true, "accept", Json{{"confirm", true}}}, ""},
  };
  for (const Case& c : cases) {
    // Stays 3 through the refused cases, as none of them deletes anything. The condition n = 3
    // then matches exactly one row, which the accepting case at the end removes.
    const int64_t before = rows();
    asked = 0;
    auto r = call("guarded", "SELECT 1; DELETE FROM t WHERE n = " + std::to_string(before), answering(c.answer));
    EXPECT_EQ(asked, 1) << c.label;
    if (c.wantError.empty()) {
      EXPECT_FALSE(r.error) << c.label << ": " << r.error->text();
      EXPECT_EQ(rows(), before - 1) << c.label;
    } else {
      ASSERT_TRUE(r.error) << c.label;
      EXPECT_EQ(r.error->text(), c.wantError);
      EXPECT_FALSE(r.output) << c.label;  // nothing ran, not even the SELECT
      EXPECT_EQ(rows(), before) << c.label;
    }
  }
  // The prompt quotes only the destructive statement and leaves out the SELECT before it. These
  // values come from the last case, so reordering the table doesn't affect them as long as no
  // earlier row deletes.
  EXPECT_EQ(lastMessage, destructiveSQLPrompt("guarded", "DELETE FROM t WHERE n = 3"));
  EXPECT_EQ(lastSchema, destructiveSQLRequestedSchema("guarded"));
}

TEST_F(ConfirmingConnectionTest, NoQuestionWithoutRiskWithoutConfirmationOrWithoutCallback) {
  // Declining makes the test strict: if a question were asked after all, the call would fail as
  // well as raise the counter.
  auto decline = answering(ConfirmResult{true, "decline", std::nullopt});
  EXPECT_FALSE(call("guarded", "SELECT n FROM t; SELECT 2", decline).error);
  EXPECT_EQ(asked, 0);
  // a connection without confirm_destructive never asks, even for DROP TABLE
  EXPECT_FALSE(call("plain", "CREATE TABLE scratch (x INT); DROP TABLE scratch", decline).error);
  EXPECT_EQ(asked, 0);
  // a client that cannot be asked: the script runs (fail-open)
  EXPECT_FALSE(call("guarded", "DELETE FROM t WHERE n = 1", Reporter{}).error);
  EXPECT_EQ(rows(), 2);
  EXPECT_FALSE(
      call("guarded", "DELETE FROM t WHERE n = 2", answering(ConfirmResult{false, "accept", std::nullopt})).error);
  // Here the callback was reached, but its result has false as the first field. That counts as no
  // answer given, so the script runs despite the missing confirm value.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rows(), 1);
}

// Spellings that once ran unconfirmed because the statement was read differently from SQLite:
// each one asks, and a refusal leaves the rows in place.
TEST_F(ConfirmingConnectionTest, NoSpellingRunsWithoutAsking) {
  // The literals are split after the hex escapes because D, E and B are hex digits too and would
  // be read as part of the escape. SQLite doesn't nest comments, so the one in the fourth entry
  // ends at its first closing mark and the DELETE is live.
  const std::string bypasses[] = {
      "\xEF\xBB\xBF" "DELETE FROM t",
      "\xE2\x80\x8B" "DELETE FROM t",
      "SELECT [x;DELETE FROM t] FROM t",  // SQLite reads [..] as a name; the DELETE is no statement of its own
      "/* a /* b */ DELETE FROM t",
      "ATTACH DATABASE ':memory:' AS x",
      "PRAGMA journal_mode = DELETE",
      "VACUUM INTO '/dev/null'",
  };
  for (const std::string& sql : bypasses) {
    asked = 0;
    auto r = call("guarded", sql, answering(ConfirmResult{true, "decline", std::nullopt}));
    // The bracketed entry is a single SELECT to SQLite, so it raises no question; whether it
    // succeeds is left open and only the row count matters.
    EXPECT_EQ(asked, sql.starts_with("SELECT [") ? 0 : 1) << sql;
    if (asked == 1) {
      ASSERT_TRUE(r.error) << sql;
      EXPECT_EQ(r.error->text(), "Validation error: destructive SQL declined by user") << sql;
    }
    EXPECT_EQ(rows(), 3) << sql;
  }
  // the pooled connection is left outside any transaction: a write on it is seen by another pool
  auto refused = call("plain", "\xEF\xBB\xBF" "BEGIN", Reporter{});
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->text().find("transaction control statement (BEGIN)"), std::string::npos);
}

TEST_F(ConfirmingConnectionTest, DeadlineStartsAfterTheAnswer) {
  // If the clock started before the question, the 1.5-second wait would use up the one-second
  // timeout and the DELETE would fail.
  Reporter slow;
  slow.confirm = [](const Context&, const std::string&, const Json&) -> Result<ConfirmResult> {
    std::this_thread::sleep_for(1500ms);  // longer than the call's 1-second timeout
    return ConfirmResult{true, "accept", Json{{"confirm", true}}};
  };
  auto r = call("guarded", "DELETE FROM t WHERE n = 1", slow, 1);
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace quenra::db

namespace quenra::db {
namespace {

// The rows of a call are cut so that the whole reply fits the budget; each statement cut says so.
TEST(DatabaseExecute, RowsAreCutToTheReplyBudget) {
  // Each statement yields exactly 100000 rows, equal to the row cap passed in. The cap therefore
  // cuts nothing, and any truncation must come from the reply budget.
  auto cfg = test::configWith(test::sqliteConfig("mem", ":memory:"));
  DatabasePool pool;
  // A row carries 200 digits of padding plus quotes and a backslash that JSON has to escape, so a
  // size estimate that ignores escaping would overshoot the budget.
  const std::string wide =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) "
      "SELECT i, printf('%0200d', i) AS pad, '\"quoted\" \\ text' AS q FROM c";
  auto r = databaseExecute(Context::background(), cfg, pool, {}, {"mem", wide + "; " + wide, std::nullopt, 100000});
  ASSERT_FALSE(r.error) << r.error->text();
  const DatabaseExecuteOutput& out = *r.output;
  ASSERT_EQ(out.results.size(), 2u);
  const std::string json = dumpJson(record::toJson(out));
  EXPECT_LE(replyCostOfJson(json), structuredOutputBudget());
  // The lower bound guards against cutting far more than necessary.
  EXPECT_GT(replyCostOfJson(json), structuredOutputBudget() * 9 / 10);  // cut, not emptied
  for (const DatabaseStatementResult& result : out.results) {
    // Both statements must carry the flag: the second has to be cut too, not just the one that
    // came first.
    ASSERT_TRUE(result.truncation);
    EXPECT_TRUE(result.truncation->truncated);
    EXPECT_EQ(result.rowCount, static_cast<int64_t>(result.rows.size()));
  }
  EXPECT_GT(out.results[0].rows.size(), 1000u);
  EXPECT_LT(out.results[0].rows.size(), 100000u);
}

TEST(StatementEcho, WholeUnlessItWouldCrowdTheReply) {
  EXPECT_EQ(statementEcho("SELECT 1", 100), "SELECT 1");
  // 100027 bytes in all: 21 before the filler, 100000 of filler and 6 after it, as é takes two
  // bytes in UTF-8.
  const std::string huge = "INSERT INTO t VALUES " + std::string(100000, 'x') + " -- é";
  EXPECT_EQ(statementEcho(huge, 1000000), huge);
  const std::string cut = statementEcho(huge, 100000);
  // A cut echo keeps 2048 bytes from each end around the 24-byte marker, 4120 in total. Both cuts
  // fall inside the filler, so the é at the end stays whole.
  EXPECT_EQ(cut.size(), 2048u + 2048u + std::string_view("...[middle truncated]...").size());
  EXPECT_TRUE(cut.starts_with("INSERT INTO t VALUES xxx"));
  EXPECT_NE(cut.find("...[middle truncated]..."), std::string::npos);
  EXPECT_TRUE(cut.ends_with("xx -- é"));
}

}  // namespace
}  // namespace quenra::db
