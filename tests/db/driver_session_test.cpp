// What a statement leaves behind on the real PostgreSQL, MariaDB and SQLite: its connection goes
// back to the pool as a new one (a session change reset, a transaction left open rolled back and
// reported), a statement cut at its row limit still does all it would have done, and text that
// could make the server run something else (a NUL, a second statement, COPY with the client) is
// refused.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "db/driver/conn_string.h"
#include "db/driver_test_support.h"
#include "db/pool.h"
#include "db/sql/classify.h"

namespace quenra::db::session_test {

using config::DatabaseKind;
using namespace std::chrono_literals;

Context withTimeout(std::chrono::milliseconds d = 20s) { return Context::background().withTimeout(d); }

constexpr StatementTraits kChangesSession{false, true};
constexpr StatementTraits kMayNotBeCancelled{false, false};

struct Engine {
  const char* label;
  DatabaseKind kind;
  std::string changeSession;  // a statement that changes the session
  std::string readSession;    // reads what it changed: one row, column "v"
  Json newSession;            // what a new session reads
  Json changedSession;        // what it reads after the change
  std::string openTransaction;
};

class DriverSessionTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine& e = GetParam();
    if (e.kind == DatabaseKind::SQLite) {
      dbPath = std::filesystem::temp_directory_path() / ("quenra_session_" + std::to_string(getpid()) + ".db");
      std::filesystem::remove(dbPath);
      cfg.name = "lite";
      cfg.kind = DatabaseKind::SQLite;
      cfg.database = dbPath.string();
    } else {
      QUENRA_REQUIRE_SERVICE(e.kind == DatabaseKind::Postgres ? "QUENRA_TEST_PG_URL" : "QUENRA_TEST_MYSQL_URL");
      cfg = test::serviceConfig(e.kind, "srv");
    }
    driver = open();
    ASSERT_TRUE(driver);
    table = test::uniqueTable(std::string("quenra_session_") + e.label);
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table + " (i INT)");
  }
  void TearDown() override {
    if (driver) {
      (void)driver->execute(withTimeout(), "DROP TABLE IF EXISTS " + table, {}, kChangesSession);
      (void)driver->close();
    }
    if (!dbPath.empty()) std::filesystem::remove(dbPath);
  }

  std::shared_ptr<DatabaseDriver> open() {
    auto connStr = buildConnectionString(cfg);
    EXPECT_TRUE(connStr);
    auto d = openDatabaseDriver(cfg, *connStr);
    EXPECT_TRUE(d) << (d ? "" : d.error().text());
    return d ? *d : nullptr;
  }
  void exec(const std::string& sql, StatementTraits traits = test::kPlainStatement) {
    auto r = driver->execute(withTimeout(), sql, {}, traits);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  Json one(DatabaseDriver& d, const std::string& sql) {
    auto rows = d.query(withTimeout(), sql, {}, RowLimits::rows(0), StatementTraits::plainRead());
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().text());
    if (!rows || rows->empty()) return nullptr;
    return rows->row(0).begin().value();
  }
  // What another pool sees: only committed rows.
  int64_t committedRows() {
    auto other = open();
    Json n = one(*other, "SELECT COUNT(*) AS n FROM " + table);
    (void)other->close();
    return n.is_number() ? n.get<int64_t>() : -1;
  }
  bool isSQLite() const { return GetParam().kind == DatabaseKind::SQLite; }

  config::DatabaseConfig cfg;
  std::filesystem::path dbPath;
  std::shared_ptr<DatabaseDriver> driver;
  std::string table;
};

TEST_P(DriverSessionTest, ASessionChangeDoesNotReachTheNextStatement) {
  const int64_t dialsBefore = driver->db().poolStats().dials;
  exec(GetParam().changeSession, kChangesSession);
  EXPECT_EQ(one(*driver, GetParam().readSession), GetParam().newSession);
  // the server engines reset the one connection; SQLite closes it and opens a new one
  EXPECT_EQ(driver->db().poolStats().dials - dialsBefore, isSQLite() ? 1 : 0);
}

// The statements of one call share a session, as in the engine's own client, until it ends.
TEST_P(DriverSessionTest, APinnedSessionKeepsItsStateUntilItEnds) {
  std::unique_ptr<DatabaseDriver> session = driver->pinned();
  ASSERT_TRUE(session->execute(withTimeout(), GetParam().changeSession, {}, kChangesSession));
  EXPECT_EQ(one(*session, GetParam().readSession), GetParam().changedSession);
  EXPECT_EQ(one(*session, GetParam().readSession), GetParam().changedSession);
  session.reset();
  EXPECT_EQ(one(*driver, GetParam().readSession), GetParam().newSession);
}

TEST_P(DriverSessionTest, ATransactionLeftOpenIsRolledBackAndReported) {
  auto r = driver->execute(withTimeout(), GetParam().openTransaction, {}, test::kPlainStatement);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTransactionLeftOpenMessage);
  // the next statement runs outside any transaction: it is committed at once
  exec("INSERT INTO " + table + " VALUES (1)");
  EXPECT_EQ(committedRows(), 1);
}

TEST_P(DriverSessionTest, ANulInTheStatementIsRefused) {
  auto r = driver->execute(withTimeout(), std::string("INSERT INTO " + table + " VALUES (1)\0; x", 0) +
                                              std::string("INSERT INTO ") + table + std::string(" VALUES (1)\0 x", 13),
                           {}, test::kPlainStatement);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNulInStatementMessage);
  EXPECT_EQ(committedRows(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, DriverSessionTest,
    ::testing::Values(Engine{"Postgres", DatabaseKind::Postgres, "SET search_path = pg_catalog",
                             "SHOW search_path", "\"$user\", public", "pg_catalog", "BEGIN"},
                      Engine{"MySQL", DatabaseKind::MySQL, "SET @quenra_probe = 5", "SELECT @quenra_probe AS v", nullptr,
                             5, "START TRANSACTION"},
                      Engine{"SQLite", DatabaseKind::SQLite, "PRAGMA foreign_keys = ON", "PRAGMA foreign_keys", 0, 1,
                             "BEGIN"}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------------------------------- MariaDB

class MariaDBSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENRA_REQUIRE_SERVICE("QUENRA_TEST_MYSQL_URL");
    cfg = test::serviceConfig(DatabaseKind::MySQL, "my");
    auto connStr = buildConnectionString(cfg);
    auto d = openDatabaseDriver(cfg, *connStr);
    ASSERT_TRUE(d) << d.error().text();
    driver = *d;
  }
  Json one(const std::string& sql) {
    auto rows = driver->query(withTimeout(), sql, {}, RowLimits::rows(0), StatementTraits::plainRead());
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().text());
    return rows && !rows->empty() ? rows->row(0).begin().value() : Json();
  }
  config::DatabaseConfig cfg;
  std::shared_ptr<DatabaseDriver> driver;
};

// The server reports session changes itself: they are reset even when the statement looked harmless.
TEST_F(MariaDBSessionTest, ChangesTheServerReportsAreResetToo) {
  for (const char* change : {"SET @quenra_probe = 7", "SET autocommit = 0", "SET sql_mode = 'ANSI_QUOTES'"}) {
    ASSERT_TRUE(driver->execute(withTimeout(), change, {}, test::kPlainStatement)) << change;
    EXPECT_EQ(one("SELECT @quenra_probe AS v"), nullptr) << change;
    EXPECT_EQ(one("SELECT @@autocommit AS v"), 1) << change;
    EXPECT_EQ(one("SELECT @@sql_mode LIKE '%ANSI_QUOTES%' AS v"), 0) << change;
  }
}

// Quotes are read as the splitter reads them, whatever sql_mode the connection asks for.
TEST_F(MariaDBSessionTest, QuotingModesAreTakenOutOfTheSession) {
  cfg.params["sql_mode"] = "'ANSI,NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES'";
  auto d = openDatabaseDriver(cfg, *buildConnectionString(cfg));
  ASSERT_TRUE(d) << d.error().text();
  driver = *d;
  Json mode = one("SELECT @@sql_mode AS v");
  ASSERT_TRUE(mode.is_string()) << mode;
  const std::string text = mode.get<std::string>();
  EXPECT_EQ(text.find("ANSI"), std::string::npos) << text;
  EXPECT_EQ(text.find("NO_BACKSLASH_ESCAPES"), std::string::npos) << text;
  EXPECT_NE(text.find("STRICT_ALL_TABLES"), std::string::npos) << text;
  EXPECT_EQ(one("SELECT \"a\\\"b\" AS v"), "a\"b");
}

// ---------------------------------------------------------------- statements cut at a row limit

// A query whose rows come from a function that writes: stopping at the row limit must not undo
// the writes of the rows already made, nor stop the rest from being made.
struct WritingQuery {
  const char* label;
  DatabaseKind kind;
  std::vector<std::string> setup;  // with $T for the table and $F for the function
  std::string query;
  std::vector<std::string> teardown;
};

class RowLimitTest : public ::testing::TestWithParam<WritingQuery> {};

std::string substitute(std::string text, const std::string& table, const std::string& function) {
  for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, table);
  for (size_t at; (at = text.find("$F")) != std::string::npos;) text.replace(at, 2, function);
  return text;
}

TEST_P(RowLimitTest, AStatementThatMayNotBeCancelledRunsToItsEnd) {
  const WritingQuery& q = GetParam();
  QUENRA_REQUIRE_SERVICE(q.kind == DatabaseKind::Postgres ? "QUENRA_TEST_PG_URL" : "QUENRA_TEST_MYSQL_URL");
  auto c = test::serviceConfig(q.kind, "srv");
  auto driver = *openDatabaseDriver(c, *buildConnectionString(c));
  const std::string table = test::uniqueTable(std::string("quenra_drain_") + q.label);
  const std::string function = table + "_f";
  auto run = [&](const std::string& sql) {
    auto r = driver->execute(withTimeout(), substitute(sql, table, function), {}, kChangesSession);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  };
  for (const std::string& s : q.teardown) run(s);
  for (const std::string& s : q.setup) run(s);
  const std::string query = substitute(q.query, table, function);
  auto classified = splitAndClassifySQL(query, sqlDialectOf(q.kind));
  ASSERT_TRUE(classified);
  ASSERT_FALSE(classified->front().cancellable);
  const StatementTraits traits{classified->front().cancellable, classified->front().changesSession};
  auto rows = driver->query(withTimeout(), query, {}, RowLimits::rows(5), traits);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->size(), 5u);
  auto count = driver->query(withTimeout(), "SELECT COUNT(*) AS n FROM " + table, {}, RowLimits::rows(0),
                             StatementTraits::plainRead());
  ASSERT_TRUE(count);
  EXPECT_EQ(count->row(0)["n"], 2000);
  for (const std::string& s : q.teardown) run(s);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, RowLimitTest,
    ::testing::Values(
        WritingQuery{"Postgres",
                     DatabaseKind::Postgres,
                     {"CREATE TABLE $T (i int)",
                      "CREATE FUNCTION $F(v int) RETURNS int LANGUAGE sql AS $$ INSERT INTO $T VALUES (v) RETURNING v $$"},
                     "SELECT $F(g) AS v FROM generate_series(1, 2000) g",
                     {"DROP TABLE IF EXISTS $T CASCADE", "DROP FUNCTION IF EXISTS $F"}},
        WritingQuery{"MySQL",
                     DatabaseKind::MySQL,
                     {"CREATE TABLE $T (i INT)",
                      "CREATE FUNCTION $F(v INT) RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO $T VALUES (v); RETURN v; END"},
                     "SELECT $F(seq) AS v FROM seq_1_to_2000",
                     {"DROP TABLE IF EXISTS $T", "DROP FUNCTION IF EXISTS $F"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------------------------------ PostgreSQL

class PostgresCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENRA_REQUIRE_SERVICE("QUENRA_TEST_PG_URL");
    auto c = test::serviceConfig(DatabaseKind::Postgres, "pg");
    driver = *openDatabaseDriver(c, *buildConnectionString(c));
  }
  std::shared_ptr<DatabaseDriver> driver;
};

// COPY with the client would wait for data that never comes, or send data nobody reads: both end
// at once with an error, and the pool goes on working.
TEST_F(PostgresCopyTest, CopyWithTheClientEndsAtOnce) {
  for (const char* copy : {"COPY (SELECT 1) TO STDOUT", "COPY pg_temp.nothing FROM STDIN",
                           "COPY (SELECT g FROM generate_series(1, 1000000) g) TO STDOUT"}) {
    const auto started = std::chrono::steady_clock::now();
    auto r = driver->execute(withTimeout(10s), copy, {}, kChangesSession);
    ASSERT_FALSE(r) << copy;
    if (std::string_view(copy).find("nothing") == std::string_view::npos) {
      EXPECT_EQ(r.error().text(), kCopyToClientMessage) << copy;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << copy;
    auto again = driver->query(withTimeout(), "SELECT 1 AS one", {}, RowLimits::rows(0), StatementTraits::plainRead());
    ASSERT_TRUE(again) << again.error().text();
  }
  std::string table = test::uniqueTable("quenra_copy_in");
  ASSERT_TRUE(driver->execute(withTimeout(), "CREATE TABLE " + table + " (i int)", {}, test::kPlainStatement));
  auto in = driver->execute(withTimeout(10s), "COPY " + table + " FROM STDIN", {}, kChangesSession);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), kCopyToClientMessage);
  ASSERT_TRUE(driver->execute(withTimeout(), "DROP TABLE " + table, {}, test::kPlainStatement));
}

// ---------------------------------------------------------------------------------------- SQLite

class SQLiteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("quenra_sqlite_names_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::shared_ptr<DatabaseDriver> open(const std::string& database) {
    config::DatabaseConfig c;
    c.name = "lite";
    c.kind = DatabaseKind::SQLite;
    c.database = database;
    auto d = openDatabaseDriver(c, *buildConnectionString(c));
    EXPECT_TRUE(d) << (d ? "" : d.error().text());
    return d ? *d : nullptr;
  }
  std::filesystem::path dir;
};

TEST_F(SQLiteFileTest, FileNamesOpenExactlyThatFile) {
  for (const char* name : {"a?b.db", "a#b.db", "a%41b.db", "a b.db", "100%.db"}) {
    const std::filesystem::path file = dir / name;
    auto d = open(file.string());
    ASSERT_TRUE(d->execute(withTimeout(), "CREATE TABLE t (i INT)", {}, test::kPlainStatement)) << name;
    (void)d->close();
    EXPECT_TRUE(std::filesystem::exists(file)) << name;
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 5u);  // no file of another name came into being
}

// Only blanks and comments may follow the statement; SQLite would otherwise run the rest unasked.
TEST_F(SQLiteFileTest, TextAfterTheFirstStatementIsRefused) {
  auto d = open((dir / "tail.db").string());
  ASSERT_TRUE(d->execute(withTimeout(), "CREATE TABLE t (i INT); -- done\n /* really */", {}, test::kPlainStatement));
  ASSERT_TRUE(d->execute(withTimeout(), "INSERT INTO t VALUES (1)", {}, test::kPlainStatement));
  for (const char* two : {"SELECT 1; DELETE FROM t", "INSERT INTO t VALUES (2);DELETE FROM t", "SELECT 1;;DELETE FROM t"}) {
    auto r = d->execute(withTimeout(), two, {}, test::kPlainStatement);
    ASSERT_FALSE(r) << two;
    EXPECT_NE(r.error().text().find("only one statement can run at a time"), std::string::npos) << r.error().text();
  }
  auto rows = d->query(withTimeout(), "SELECT COUNT(*) AS n FROM t", {}, RowLimits::rows(0), StatementTraits::plainRead());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->row(0)["n"], 1);
}

// JSON has no NaN or infinities, and a BOOLEAN column may hold any integer.
TEST_F(SQLiteFileTest, ValuesWithoutAJSONForm) {
  auto d = open((dir / "values.db").string());
  ASSERT_TRUE(d->execute(withTimeout(), "CREATE TABLE v (f REAL, b BOOLEAN)", {}, test::kPlainStatement));
  ASSERT_TRUE(d->execute(withTimeout(), "INSERT INTO v VALUES (9e999, 1), (-9e999, 0), (1.5, 2), (NULL, -3)", {},
                         test::kPlainStatement));
  auto rows = d->query(withTimeout(), "SELECT f, b FROM v ORDER BY rowid", {}, RowLimits::rows(0),
                       StatementTraits::plainRead());
  ASSERT_TRUE(rows) << rows.error().text();
  Json got = Json::array();
  for (size_t i = 0; i < rows->size(); ++i) got.push_back(rows->row(i));
  EXPECT_EQ(got, Json::parse(R"([{"b":true,"f":"Infinity"},{"b":false,"f":"-Infinity"},{"b":2,"f":1.5},{"b":-3,"f":null}])"));
}

}  // namespace quenra::db::session_test
