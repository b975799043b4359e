// The drivers against the real PostgreSQL, MariaDB and SQLite: every type class, row limits,
// Execute results, cancellation through the context and concurrent statements.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include "db/driver/conn_string.h"
#include "db/pool.h"
#include "db/driver_test_support.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;
using namespace std::chrono_literals;

// Runs the drivers end to end on live engines. openOrDie turns a config into a driver, or records
// a failure and returns null when opening fails; the fixtures assert on that pointer before a test
// body uses it. mustQuery and mustExec then run statements under a 20-second deadline, so a
// hanging server ends in a failed test. The server fixtures need a service named by an environment
// variable, while the SQLite one creates its own file. Checks common to several engines are free
// functions taking a driver, and each fixture passes them SQL in its own placeholder syntax.
std::shared_ptr<DatabaseDriver> openOrDie(const config::DatabaseConfig& c) {
  auto connStr = buildConnectionString(c);
  EXPECT_TRUE(connStr);
  auto driver = openDatabaseDriver(c, *connStr);
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().text());
  return driver ? *driver : nullptr;
}

// The clock starts at this call, so each statement builds its own context; a shared one would
// charge later statements for the time of earlier ones.
Context withTimeout(std::chrono::milliseconds d) { return Context::background().withTimeout(d); }

// The rows as JSON objects. Every query also checks that the rows written straight to JSON text
// read exactly as those objects written by the general JSON writer.
std::vector<Json> mustQuery(DatabaseDriver& d, const std::string& sql, int64_t limit = 0, std::vector<Json> args = {}) {
  // Limit 0, the default, reads the whole result. The statement is declared a plain read whatever
  // its SQL says, which matters for the data-modifying query tested below.
  auto rows = d.query(withTimeout(20s), sql, args, RowLimits::rows(limit), StatementTraits::plainRead());
  EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().text());
  // The failure is already recorded, and the empty vector lets the caller go on. Callers that
  // index the result should assert its size first.
  if (!rows) return {};
  std::vector<Json> objects;
  for (size_t i = 0; i < rows->size(); ++i) objects.push_back(rows->row(i));
  std::string text;
  rows->appendJsonArray(text);
  EXPECT_EQ(text, dumpJson(Json(objects))) << sql;
  return objects;
}

// A failure is recorded but does not stop the test; the caller gets a default ExecResult, so a
// broken setup statement usually brings further failures after it.
ExecResult mustExec(DatabaseDriver& d, const std::string& sql, std::vector<Json> args = {}) {
  auto r = d.execute(withTimeout(20s), sql, args, test::kPlainStatement);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
  return r ? *r : ExecResult{};
}

class PostgresDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENRA_REQUIRE_SERVICE("QUENRA_TEST_PG_URL");
    auto c = test::serviceConfig(DatabaseKind::Postgres, "pg");
    c.params["options"] = "-c TimeZone=Europe/Berlin";  // the client then delivers times at +01:00
    driver = openOrDie(c);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // `driver` without checking it.
    ASSERT_TRUE(driver);
  }
  std::shared_ptr<DatabaseDriver> driver;
};

// Each type class is paired with a NULL of the same kind where the conversion could go wrong on
// one, because NULL must become JSON null and not an empty string or zero.
TEST_F(PostgresDriverTest, EveryTypeClass) {
  auto rows = mustQuery(*driver,
                        "SELECT true AS b, NULL::bool AS bn, 42::int4 AS i4, 9223372036854775807::int8 AS i8, "
                        "NULL::int8 AS inull, 1.5::float8 AS f, 12345678901234567890.123456789::numeric AS dec, "
                        "NULL::numeric AS decnull, 'abc'::bytea AS by, NULL::bytea AS bynull, "
                        "'{\"a\": [1, 2]}'::jsonb AS j, DATE '2024-03-09' AS d, "
                        "TIMESTAMPTZ '2024-03-09 14:05:00.25+01' AS tz, TIMESTAMP '2024-03-09 14:05:00' AS ts, "
                        "TIME '14:05:00' AS t, 'héllo'::text AS s, 7::oid AS o, NULL::date AS dnull");
  ASSERT_EQ(rows.size(), 1u);
  const Json& r = rows[0];
  EXPECT_EQ(r["b"], true);
  EXPECT_TRUE(r["bn"].is_null());
  EXPECT_EQ(r["i4"], 42);
  // The largest int8 lies far above 2^53, so it would lose its last digits if it passed through a
  // double on the way.
  EXPECT_EQ(r["i8"].get<int64_t>(), 9223372036854775807LL);
  EXPECT_TRUE(r["inull"].is_null());
  EXPECT_EQ(r["f"], 1.5);
  // Decimals are delivered as strings: this one has 29 significant digits, and a double holds
  // about 17.
  EXPECT_EQ(r["dec"], "12345678901234567890.123456789");
  EXPECT_TRUE(r["decnull"].is_null());
  // Binary data is delivered as base64: the bytes 61 62 63 of 'abc' become "YWJj".
  EXPECT_EQ(r["by"], "YWJj");
  EXPECT_TRUE(r["bynull"].is_null());
  // A JSON column arrives as its text, not as a nested object.
  EXPECT_EQ(r["j"], "{\"a\": [1, 2]}");
  EXPECT_EQ(r["d"], "2024-03-09");
  // The session time zone set in SetUp decides the offset; Berlin is still on winter time on 9
  // March. The plain timestamp below has no zone, ignores that setting and is written with Z.
  // Fractions lose their trailing zeros.
  EXPECT_EQ(r["tz"], "2024-03-09T14:05:00.25+01:00");
  EXPECT_EQ(r["ts"], "2024-03-09T14:05:00Z");
  EXPECT_EQ(r["t"], "14:05:00");
  EXPECT_EQ(r["s"], "héllo");
  EXPECT_EQ(r["o"], 7);
  EXPECT_TRUE(r["dnull"].is_null());
}

TEST_F(PostgresDriverTest, RowLimitDuplicateNamesAndArgs) {
  EXPECT_EQ(mustQuery(*driver, "SELECT g FROM generate_series(1, 10) g", 3).size(), 3u);
  EXPECT_EQ(mustQuery(*driver, "SELECT g FROM generate_series(1, 10) g", 0).size(), 10u);
  auto dup = mustQuery(*driver, "SELECT 1 AS a, 2 AS a");
  ASSERT_EQ(dup.size(), 1u);
  // A JSON object holds one value per key, so with two columns of the same name the later one wins
  // and the 1 is lost.
  EXPECT_EQ(dup[0], Json({{"a", 2}}));
  // The quote in "x'y" would end a string literal if the arguments were pasted into the SQL. The
  // casts tell the server the parameter types, and a null argument comes back as null.
  auto args = mustQuery(*driver, "SELECT $1::text AS s, $2::int8 AS n, $3::text AS z", 0, {Json("x'y"), Json(5), nullptr});
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], Json({{"s", "x'y"}, {"n", 5}, {"z", nullptr}}));
}

TEST_F(PostgresDriverTest, RowLimitStopsReadingAHugeResult) {
  // Hitting the limit is a success, not an error, even with nearly ten million rows left.
  // Leftovers of this result must not reach the next statement.
  auto rows = mustQuery(*driver, "SELECT g FROM generate_series(1, 10000000) g", 5);
  EXPECT_EQ(rows.size(), 5u);
  // the connection stays usable after the stop
  EXPECT_EQ(mustQuery(*driver, "SELECT 1 AS one").size(), 1u);
}

// The statement looks like a query but writes. If the driver stopped at the fifth row by
// cancelling it, PostgreSQL would roll back the insert, so 5 rows must be returned and 100 must
// remain.
TEST_F(PostgresDriverTest, RowLimitNeverUndoesADataModifyingQuery) {
  std::string table = test::uniqueTable("quenra_cte");
  mustExec(*driver, "DROP TABLE IF EXISTS " + table);
  mustExec(*driver, "CREATE TABLE " + table + " (x int)");
  auto rows = mustQuery(*driver,
                        "WITH ins AS (INSERT INTO " + table +
                            " SELECT g FROM generate_series(1, 100) g RETURNING x) SELECT x FROM ins",
                        5);
  EXPECT_EQ(rows.size(), 5u);
  // Counting in a separate statement shows that the insert was committed.
  EXPECT_EQ(mustQuery(*driver, "SELECT count(*) AS n FROM " + table)[0]["n"], 100);
  mustExec(*driver, "DROP TABLE " + table);
}

TEST_F(PostgresDriverTest, ExecuteReportsRowsButNoInsertId) {
  std::string table = test::uniqueTable("quenra_exec");
  mustExec(*driver, "DROP TABLE IF EXISTS " + table);
  mustExec(*driver, "CREATE TABLE " + table + " (id serial PRIMARY KEY, v text)");
  auto ins = mustExec(*driver, "INSERT INTO " + table + " (v) VALUES ('a'), ('b'), ('c')");
  EXPECT_EQ(ins.rowsAffected, 3);
  // PostgreSQL does not report a generated key with an INSERT, so the field stays empty even
  // though the serial column assigned 1 to 3. Those ids make the UPDATE below match two rows.
  EXPECT_FALSE(ins.lastInsertId);
  EXPECT_EQ(mustExec(*driver, "UPDATE " + table + " SET v = 'z' WHERE id > 1").rowsAffected, 2);
  auto bad = driver->execute(withTimeout(5s), "INSERT INTO no_such_table_xyz VALUES (1)", {}, test::kPlainStatement);
  ASSERT_FALSE(bad);
  // 42P01 is PostgreSQL's code for an undefined table; the error text has to carry the code along
  // with the message.
  EXPECT_NE(bad.error().text().find("SQLSTATE 42P01"), std::string::npos) << bad.error().text();
  mustExec(*driver, "DROP TABLE " + table);
  auto version = driver->version(withTimeout(5s));
  ASSERT_TRUE(version);
  // Ties the test to a server of major version 15; a service upgrade means changing this line.
  EXPECT_EQ(version->substr(0, 3), "15.");
}

// Covers both ways a context ends, since each must surface as its own sentinel: a deadline first,
// then an explicit cancel from another thread. The 10-second bound tells an interrupted statement
// from one that slept its full 30 seconds.
TEST_F(PostgresDriverTest, DeadlineCancelsARunningStatement) {
  auto start = std::chrono::steady_clock::now();
  auto rows = driver->query(withTimeout(300ms), "SELECT pg_sleep(30)", {}, RowLimits::rows(0), StatementTraits::plainRead());
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is(Sentinel::DeadlineExceeded)) << rows.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // The delay gives the statement time to reach the server, so the cancel hits it while it is
    // running.
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto r = driver->execute(ctx, "SELECT pg_sleep(30)", {}, test::kPlainStatement);
  // Joining comes before the assertions: an ASSERT that fails returns at once, and destroying a
  // thread that is still joinable would terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Sentinel::Canceled)) << r.error().text();
  EXPECT_EQ(mustQuery(*driver, "SELECT 1 AS one").size(), 1u);
}

// ---------------------------------------------------------------------------------------- MySQL

class MySQLDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENRA_REQUIRE_SERVICE("QUENRA_TEST_MYSQL_URL");
    driver = openOrDie(test::serviceConfig(DatabaseKind::MySQL, "my"));
    ASSERT_TRUE(driver);
  }
  std::shared_ptr<DatabaseDriver> driver;
};

// Values sit at the edges of their types, because the driver has to choose a JSON form by column
// type and not by how the value looks.
TEST_F(MySQLDriverTest, EveryTypeClass) {
  std::string table = test::uniqueTable("quenra_types");
  mustExec(*driver, "DROP TABLE IF EXISTS " + table);
  mustExec(*driver, "CREATE TABLE " + table +
                        " (ubig BIGINT UNSIGNED, uint INT UNSIGNED, big BIGINT, flag BOOLEAN, dcm DECIMAL(30,10), "
                        "f FLOAT, d DOUBLE, vb VARBINARY(10), bl BLOB, dt DATE, dtt DATETIME(6), ts TIMESTAMP NULL, "
                        "tm TIME, j JSON, tx TEXT, yr YEAR, n INT)");
  mustExec(*driver, "INSERT INTO " + table +
                        " VALUES (18446744073709551615, 4294967295, -9223372036854775808, TRUE, "
                        "12345678901234567890.1234567890, 1.5, 2.25, 'abc', x'FF00', '2024-03-09', "
                        "'2024-03-09 14:05:00.250000', '2024-03-09 14:05:00', '14:05:00', '{\"a\": 1}', 'héllo', "
                        "2024, NULL)");
  auto rows = mustQuery(*driver, "SELECT * FROM " + table);
  ASSERT_EQ(rows.size(), 1u);
  const Json& r = rows[0];
  // 2^64 - 1 does not fit a signed 64-bit integer, so BIGINT UNSIGNED is delivered as a string.
  // INT UNSIGNED always fits and stays a number.
  EXPECT_EQ(r["ubig"], "18446744073709551615");
  EXPECT_EQ(r["uint"], 4294967295LL);
  EXPECT_EQ(r["big"].get<int64_t>(), INT64_MIN);
  // BOOLEAN is another name for TINYINT(1) in MySQL, so the value comes back as the number 1,
  // unlike the PostgreSQL and SQLite booleans.
  EXPECT_EQ(r["flag"], 1);
  EXPECT_EQ(r["dcm"], "12345678901234567890.1234567890");
  EXPECT_EQ(r["f"], 1.5);
  EXPECT_EQ(r["d"], 2.25);
  EXPECT_EQ(r["vb"], "YWJj");
  // The blob holds the bytes FF 00, which are not valid text; base64 turns them into "/wA=".
  EXPECT_EQ(r["bl"], "/wA=");
  EXPECT_EQ(r["dt"], "2024-03-09");
  EXPECT_EQ(r["dtt"], "2024-03-09T14:05:00.25Z");
  EXPECT_EQ(r["ts"], "2024-03-09T14:05:00Z");
  EXPECT_EQ(r["tm"], "14:05:00");
  EXPECT_EQ(r["j"], "{\"a\": 1}");
  EXPECT_EQ(r["tx"], "héllo");
  EXPECT_EQ(r["yr"], 2024);
  EXPECT_TRUE(r["n"].is_null());
  mustExec(*driver, "DROP TABLE " + table);
}

TEST_F(MySQLDriverTest, RowLimitsInsertIdsAndArgs) {
  // The seq_1_to_N tables come from MariaDB's sequence engine and need no setup, so these lines
  // require a MariaDB server.
  EXPECT_EQ(mustQuery(*driver, "SELECT seq FROM seq_1_to_10", 3).size(), 3u);
  EXPECT_EQ(mustQuery(*driver, "SELECT seq FROM seq_1_to_10", 0).size(), 10u);
  EXPECT_EQ(mustQuery(*driver, "SELECT seq FROM seq_1_to_10000000", 5).size(), 5u);
  EXPECT_EQ(mustQuery(*driver, "SELECT 1 AS a, 2 AS a")[0], Json({{"a", 2}}));
  std::string table = test::uniqueTable("quenra_ids");
  mustExec(*driver, "DROP TABLE IF EXISTS " + table);
  mustExec(*driver, "CREATE TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))");
  // The quote and the backslash are the characters that would need escaping inside a MySQL
  // literal; as bound arguments they must be stored unchanged.
  auto ins = mustExec(*driver, "INSERT INTO " + table + " (v) VALUES (?), (?)", {Json("a'b"), Json("c\\d")});
  EXPECT_EQ(ins.rowsAffected, 2);
  ASSERT_TRUE(ins.lastInsertId);
  // For an insert of several rows MySQL reports the first generated id, so the answer is 1
  // although row 2 was created too. The SQLite test expects the last one.
  EXPECT_EQ(*ins.lastInsertId, 1);
  auto back = mustQuery(*driver, "SELECT v FROM " + table + " WHERE id = ?", 0, {Json(1)});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["v"], "a'b");
  auto bad = driver->query(withTimeout(5s), "SELECT * FROM no_such_table_xyz", {}, RowLimits::rows(0), StatementTraits::plainRead());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("Error 1146 (42S02)"), std::string::npos) << bad.error().text();
  mustExec(*driver, "DROP TABLE " + table);
  auto version = driver->version(withTimeout(5s));
  ASSERT_TRUE(version);
  EXPECT_NE(version->find("MariaDB"), std::string::npos);
}

// An interrupted SLEEP() can return 1 as an ordinary row, so the driver must report the expired
// context rather than trust the server's reply. The closing query checks that the pool still works
// afterwards.
TEST_F(MySQLDriverTest, DeadlineKillsARunningStatement) {
  auto start = std::chrono::steady_clock::now();
  auto rows = driver->query(withTimeout(300ms), "SELECT SLEEP(30)", {}, RowLimits::rows(0), StatementTraits::plainRead());
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is(Sentinel::DeadlineExceeded)) << rows.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(mustQuery(*driver, "SELECT 1 AS one").size(), 1u);
}

// --------------------------------------------------------------------------------------- SQLite

class SQLiteDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. A file left by an earlier
    // process with the same id is removed first, as its tables would make CREATE TABLE fail.
    path = std::filesystem::temp_directory_path() / ("quenra_driver_" + std::to_string(getpid()) + ".db");
    std::filesystem::remove(path);
    config::DatabaseConfig c;
    c.name = "lite";
    c.kind = DatabaseKind::SQLite;
    c.database = path.string();
    driver = openOrDie(c);
    ASSERT_TRUE(driver);
  }
  // Runs even when SetUp failed, hence the null check. The driver is closed before the files are
  // deleted, because open connections may still use the database and the two write-ahead log files
  // beside it. Removing a file that does not exist is no error.
  void TearDown() override {
    if (driver) (void)driver->close();
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
  }
  std::filesystem::path path;
  std::shared_ptr<DatabaseDriver> driver;
};

TEST_F(SQLiteDriverTest, EveryTypeClass) {
  mustExec(*driver,
           "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, d DATE, tm TIME, dt DATETIME, ts TIMESTAMP, "
           "flag BOOLEAN, dec DECIMAL(10,2), ub UNSIGNED BIGINT, n INT)");
  mustExec(*driver,
           "INSERT INTO t VALUES (9223372036854775807, 1.5, 'héllo', x'616263', '2024-03-09', '14:05:00', "
           "'2024-03-09 14:05:00.25', 1710000000, 1, '12.30', 42, NULL)");
  auto rows = mustQuery(*driver, "SELECT *, 7 AS expr, x'FF' AS rawblob FROM t");
  ASSERT_EQ(rows.size(), 1u);
  const Json& r = rows[0];
  EXPECT_EQ(r["i"].get<int64_t>(), 9223372036854775807LL);
  EXPECT_EQ(r["r"], 1.5);
  EXPECT_EQ(r["s"], "héllo");
  EXPECT_EQ(r["b"], "YWJj");
  EXPECT_EQ(r["d"], "2024-03-09");
  EXPECT_EQ(r["tm"], "14:05:00");
  EXPECT_EQ(r["dt"], "2024-03-09T14:05:00.25Z");
  // A number in a TIMESTAMP column is read as Unix seconds: 1710000000 is 16:00 UTC on 9 March
  // 2024. The DATETIME above was stored as text and is parsed instead.
  EXPECT_EQ(r["ts"], "2024-03-09T16:00:00Z");
  // SQLite stores the integer 1; the declared column type BOOLEAN turns it into true.
  EXPECT_EQ(r["flag"], true);
  EXPECT_EQ(r["dec"], "12.3");  // NUMERIC affinity stored it as a REAL
  EXPECT_EQ(r["ub"], 42);
  EXPECT_TRUE(r["n"].is_null());
  // An expression has no declared column type, so the stored value alone decides: an integer stays
  // a number and a blob becomes base64, here the single byte FF as "/w==".
  EXPECT_EQ(r["expr"], 7);
  EXPECT_EQ(r["rawblob"], "/w==");
  // a DATE column holding text that is no date fails the whole query
  mustExec(*driver, "INSERT INTO t (d) VALUES ('someday')");
  // The first row still holds a valid date, so one bad row is enough to lose the whole result.
  EXPECT_FALSE(driver->query(withTimeout(5s), "SELECT d FROM t", {}, RowLimits::rows(0), StatementTraits::plainRead()));
}

TEST_F(SQLiteDriverTest, RowLimitsExecuteAndInsertIds) {
  // A recursive query produces the numbers, so the row limit can be tested without filling a
  // table.
  const std::string tenRows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT x FROM c";
  EXPECT_EQ(mustQuery(*driver, tenRows, 3).size(), 3u);
  EXPECT_EQ(mustQuery(*driver, tenRows, 0).size(), 10u);
  EXPECT_EQ(mustQuery(*driver,
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000) SELECT x FROM c",
                      5)
                .size(),
            5u);
  EXPECT_EQ(mustQuery(*driver, "SELECT 1 AS a, 2 AS a")[0], Json({{"a", 2}}));
  mustExec(*driver, "CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT)");
  auto ins = mustExec(*driver, "INSERT INTO u (v) VALUES (?), (?)", {Json("a"), Json("b")});
  EXPECT_EQ(ins.rowsAffected, 2);
  // SQLite reports the id of the last inserted row, 2 here, where MySQL reports the first.
  EXPECT_EQ(ins.lastInsertId, 2);
  EXPECT_EQ(mustQuery(*driver, "SELECT v FROM u WHERE id = ?", 0, {Json(1)})[0]["v"], "a");
  auto version = driver->version(withTimeout(5s));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->substr(0, 2), "3.");
}

TEST_F(SQLiteDriverTest, DeadlineInterruptsARunningStatement) {
  auto start = std::chrono::steady_clock::now();
  // The recursion has no end condition, so nothing but the interrupt can finish this statement.
  // The query after it checks that the interrupt does not carry over to later work.
  auto rows = driver->query(withTimeout(300ms),
                            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", {}, RowLimits::rows(0), StatementTraits::plainRead());
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is(Sentinel::DeadlineExceeded)) << rows.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(mustQuery(*driver, "SELECT 1 AS one").size(), 1u);
}

TEST_F(SQLiteDriverTest, DeadlineEndsTheWaitForALock) {
  mustExec(*driver, "CREATE TABLE locked (x INTEGER)");
  // A raw SQLite handle outside the driver plays the competing writer, so the lock belongs to a
  // connection the pool knows nothing about.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and leaving the transaction open holds it during
  // the driver's attempt below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO locked VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  // the default busy timeout would wait 60 seconds; the context ends the wait
  auto start = std::chrono::steady_clock::now();
  auto r = driver->execute(withTimeout(300ms), "INSERT INTO locked VALUES (2)", {}, test::kPlainStatement);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Sentinel::DeadlineExceeded)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The lock must be released before the last insert, which would otherwise wait until its own
  // deadline. That insert also shows that the driver can write again after the failed attempt.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(mustExec(*driver, "INSERT INTO locked VALUES (3)").rowsAffected, 1);
}

// A pooled connection that the server ended while idle is not handed out again: the next
// statement runs on a new connection instead of failing.
void expectRedialAfterServerEndsSession(DatabaseDriver& driver, DatabaseDriver& admin, const std::string& idSql,
                                        const std::string& killSql) {
  // Asks the server for its own session id, as text, so that it can be pasted into the kill
  // statement. The checks on the next line run from left to right, so the row is not touched
  // unless the query succeeded.
  auto id = queryTextRows(driver.db(), withTimeout(20s), idSql, {});
  ASSERT_TRUE(id && id->rows.size() == 1 && id->rows[0][0]) << (id ? "" : id.error().text());
  // Exactly one idle connection means that the session whose id was just read is the one waiting
  // in the pool.
  ASSERT_EQ(driver.db().poolStats().idle, 1);
  // A prefix ending in '(' is a function call and gets its closing bracket, as in "SELECT
  // pg_terminate_backend(123)"; the other form is a bare command such as "KILL CONNECTION 123".
  std::string kill = killSql + *id->rows[0][0] + (killSql.back() == '(' ? ")" : "");
  // The kill goes through a second driver with its own pool; sent through the first, it would run
  // on the very connection it is meant to end.
  auto killed = admin.execute(withTimeout(20s), kill, {}, test::kPlainStatement);
  ASSERT_TRUE(killed) << killed.error().text();
  std::this_thread::sleep_for(200ms);  // the server closes the socket
  auto again = driver.query(withTimeout(20s), idSql, {}, RowLimits::rows(0), StatementTraits::plainRead());
  ASSERT_TRUE(again) << again.error().text();
  // One dial for the first connection and one for its replacement. A count of 1 would mean the
  // dead connection was used again.
  EXPECT_EQ(driver.db().poolStats().dials, 2);
}

TEST_F(PostgresDriverTest, RedialsAfterTheServerEndedAnIdleConnection) {
  auto admin = openOrDie(test::serviceConfig(DatabaseKind::Postgres, "admin"));
  expectRedialAfterServerEndsSession(*driver, *admin, "SELECT pg_backend_pid() AS id", "SELECT pg_terminate_backend(");
}

TEST_F(MySQLDriverTest, RedialsAfterTheServerEndedAnIdleConnection) {
  auto admin = openOrDie(test::serviceConfig(DatabaseKind::MySQL, "admin"));
  expectRedialAfterServerEndsSession(*driver, *admin, "SELECT CONNECTION_ID() AS id", "KILL CONNECTION ");
}

// ----------------------------------------------------------------------------------- all engines

void runConcurrently(DatabaseDriver& driver, const std::string& sql) {
  constexpr int kThreads = 8, kEach = 25;
  // Worker threads count failures here and the main thread asserts once at the end; the counter is
  // atomic because several threads may raise it at the same moment.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the threads run. The other captures are
    // references, which stay valid since the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each of the 200 queries sends a different number, for example 3007 for thread 3 and pass
        // 7, so a reply delivered to the wrong thread is noticed.
        auto rows = driver.query(withTimeout(20s), sql, {Json(t * 1000 + i)}, RowLimits::rows(0), StatementTraits::plainRead());
        if (!rows || rows->size() != 1 || rows->row(0)["v"] != t * 1000 + i) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = driver.db().poolStats();
  // The pool may open at most one connection per processor, so on a small machine the eight
  // threads have to share. hardware_concurrency() may return 0 when the count is unknown, hence
  // the lower bound of 1.
  EXPECT_LE(stats.open, int(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_GE(stats.open, 1);
}

void expectTextRows(DatabaseDriver& driver, const std::string& sql) {
  auto rows = queryTextRows(driver.db(), withTimeout(20s), sql, {Json("pub'lic")});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"name", "n", "absent"}));
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], "pub'lic");
  // Values come back as text whatever the column type, so the number 5 is "5". NULL is an unset
  // optional, which keeps it apart from an empty string.
  EXPECT_EQ(rows->rows[0][1], "5");
  EXPECT_FALSE(rows->rows[0][2]);
}

TEST_F(PostgresDriverTest, TextRowsForCatalogueQueries) { expectTextRows(*driver, "SELECT $1::text AS name, 5 AS n, NULL AS absent"); }
TEST_F(MySQLDriverTest, TextRowsForCatalogueQueries) { expectTextRows(*driver, "SELECT ? AS name, 5 AS n, NULL AS absent"); }
TEST_F(SQLiteDriverTest, TextRowsForCatalogueQueries) { expectTextRows(*driver, "SELECT ? AS name, 5 AS n, NULL AS absent"); }

// The cast gives the parameter an integer type, so `v` comes back as a number that can be compared
// with the one sent.
TEST_F(PostgresDriverTest, ConcurrentStatements) { runConcurrently(*driver, "SELECT $1::int8 AS v"); }
TEST_F(MySQLDriverTest, ConcurrentStatements) { runConcurrently(*driver, "SELECT CAST(? AS SIGNED) AS v"); }
// SQLite needs no cast, because a bound integer keeps its own type when it is selected.
TEST_F(SQLiteDriverTest, ConcurrentStatements) { runConcurrently(*driver, "SELECT ? AS v"); }

}  // namespace
}  // namespace quenra::db
