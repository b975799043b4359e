// DatabasePool (lazy open, one driver per name, SQLite pragmas and in-memory databases, errors)
// and the connection pool under it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include "db/driver/conn_pool.h"
#include "db/driver_test_support.h"
#include "db/pool.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;
using namespace std::chrono_literals;

// Builds a fresh deadline at each call, so a blocked acquire or query fails its test instead of
// hanging it. Call it once per operation: a context kept and reused would make later steps share
// what is left of the first one's time.
Context timeout(std::chrono::milliseconds d = 20s) { return Context::background().withTimeout(d); }

config::DatabaseConfig sqliteConfig(const std::string& name, const std::string& database) {
  config::DatabaseConfig c;
  c.name = name;
  c.kind = DatabaseKind::SQLite;
  c.host = "127.0.0.1";
  c.database = database;
  return c;
}

// Returns a path only; SQLite creates the file when a connection first opens it. The process id
// keeps parallel test runs apart, and the remove clears a leftover from an earlier process with
// the same id. Two tests in one process still need different stems.
std::string tempDatabase(const std::string& stem) {
  auto p = std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(getpid()) + ".db");
  std::filesystem::remove(p);
  return p.string();
}

TEST(DatabasePool, SecondGetReturnsTheSameDriverAndConcurrentFirstGetsOpenOne) {
  config::Config cfg;
  cfg.databases["lite"] = sqliteConfig("lite", tempDatabase("quenra_pool_same"));
  DatabasePool pool;
  // Sized before the threads start, so each thread writes its own slot without a lock. Resizing it
  // while they run would move the slots.
  std::vector<std::shared_ptr<DatabaseDriver>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because every thread is joined before those locals go
    // away.
    threads.emplace_back([&, i] {
      auto d = pool.get(cfg, "lite");
      if (d) seen[i] = *d;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& d : seen) EXPECT_EQ(d.get(), seen[0].get());
  // The comparison loop would also pass if every get had failed, since eight null pointers are
  // equal. This rules that out before the driver is used.
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->db().poolStats().dials, 0);  // opening dials nothing
  auto again = pool.get(cfg, "lite");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), seen[0].get());
  pool.close();
  auto fresh = pool.get(cfg, "lite");
  ASSERT_TRUE(fresh);
  // seen still owns the old driver, so its address cannot be reused and a different pointer really
  // means a new driver. It also shows that a closed pool opens again on the next get.
  EXPECT_NE(fresh->get(), seen[0].get());
  std::filesystem::remove(cfg.databases["lite"].database);
}

TEST(DatabasePool, ErrorsNameTheConnection) {
  config::Config cfg;
  DatabasePool pool;
  auto none = pool.get(cfg, "nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().hasKind(ErrorKind::NotFound));
  EXPECT_EQ(none.error().text(), "Not found: connection 'nope' not found (available: none configured)");

  // The pool was created before these entries exist. It finds them because get receives the
  // configuration on each call.
  cfg.databases["a"] = sqliteConfig("a", ":memory:");
  config::DatabaseConfig odd = sqliteConfig("odd", "x");
  odd.kind = DatabaseKind::Unknown;
  cfg.databases["odd"] = odd;
  auto missing = pool.get(cfg, "b");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("(available: "), std::string::npos);
  EXPECT_NE(missing.error().text().find("a"), std::string::npos);
  // The name is found this time, so the failure comes from the later step that turns the kind into
  // a connection string, and the message has a different prefix.
  auto unbuildable = pool.get(cfg, "odd");
  ASSERT_FALSE(unbuildable);
  EXPECT_EQ(unbuildable.error().text(), "failed to build connection string for 'odd': unsupported database kind: unknown");

  config::DatabaseConfig badTls;
  badTls.name = "my";
  badTls.kind = DatabaseKind::MySQL;
  badTls.host = "127.0.0.1";
  badTls.port = 3306;
  badTls.params["tls"] = "maybe";
  cfg.databases["my"] = badTls;
  auto rejected = pool.get(cfg, "my");
  ASSERT_FALSE(rejected);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // text after the prefix is left open and printed on failure.
  EXPECT_EQ(rejected.error().text().rfind("failed to open database 'my': ", 0), 0u) << rejected.error().text();
  EXPECT_NE(rejected.error().text().find("check that the database is running"), std::string::npos);
  // nothing was stored: the next call tries again
  EXPECT_FALSE(pool.get(cfg, "my"));
}

TEST(DatabasePool, InMemorySQLiteKeepsItsTablesAcrossCalls) {
  // Two ways to ask for an in-memory database: the special name, or an ordinary name with the mode
  // parameter. An empty mode string means the parameter is not set at all.
  for (auto [database, mode] : {std::pair{":memory:", ""}, std::pair{"quenra_mem", "memory"}}) {
    config::Config cfg;
    auto c = sqliteConfig("mem", database);
    if (*mode) c.params["mode"] = mode;
    cfg.databases["mem"] = c;
    DatabasePool pool;
    auto d = pool.get(cfg, "mem");
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE((*d)->execute(timeout(), "CREATE TABLE kept (x INTEGER)", {}, test::kPlainStatement));
    ASSERT_TRUE((*d)->execute(timeout(), "INSERT INTO kept VALUES (1)", {}, test::kPlainStatement));
    // several threads at once still see the one connection's table
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto rows = (*d)->query(timeout(), "SELECT count(*) AS n FROM kept", {}, RowLimits::rows(0), StatementTraits::plainRead());
        // A thread that reached a separate in-memory database would find no table there, so its
        // query would fail and it would not be counted. The counter is atomic because four threads
        // may raise it at once.
        if (rows && rows->size() == 1 && rows->row(0)["n"] == 1) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4) << database;
    // Two statements and four concurrent queries shared one dial. A second connection would have
    // brought its own empty database.
    EXPECT_EQ((*d)->db().poolStats().dials, 1);
  }
}

// Reads the first column of the first row as an integer. A failed or empty result gives -1, which
// differs from both the 0 and the 1 the caller expects. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value.
int64_t pragmaValue(DatabaseDriver& d, const std::string& pragma) {
  auto rows = d.query(timeout(), "PRAGMA " + pragma, {}, RowLimits::rows(0), StatementTraits::plainRead());
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
  if (!rows || rows->empty()) return -1;
  return rows->row(0).begin().value().get<int64_t>();
}

TEST(DatabasePool, SQLitePragmasRunOnEveryNewConnection) {
  std::string file = tempDatabase("quenra_pool_pragma");
  for (const char* pragma : {"", "foreign_keys(1)"}) {
    config::Config cfg;
    auto dc = sqliteConfig("p", file);
    if (*pragma) dc.params["_pragma"] = pragma;
    cfg.databases["p"] = dc;
    DatabasePool pool;
    auto d = pool.get(cfg, "p");
    ASSERT_TRUE(d);
    EXPECT_EQ(pragmaValue(**d, "foreign_keys"), *pragma ? 1 : 0) << pragma;
  }
  std::filesystem::remove(file);
}

TEST(DatabasePool, AConfiguredBusyTimeoutReplacesTheDefault) {
  std::string file = tempDatabase("quenra_pool_busy");
  config::Config cfg;
  auto dc = sqliteConfig("p", file);
  // The upper-case spelling must count as the busy timeout too. The value is in milliseconds.
  dc.params["_pragma"] = "BUSY_TIMEOUT(300)";
  cfg.databases["p"] = dc;
  DatabasePool pool;
  auto d = pool.get(cfg, "p");
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->execute(timeout(), "CREATE TABLE t (x INTEGER)", {}, test::kPlainStatement));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once and keeps it while this handle stays open, so the
  // insert below has to wait. The table must exist before this point, since creating it needs the
  // same lock.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // with the default of 60 s as well, this would end by the context's deadline instead
  auto r = (*d)->execute(timeout(20s), "INSERT INTO t VALUES (1)", {}, test::kPlainStatement);
  ASSERT_FALSE(r);
  // After about 300 ms SQLite gives up by itself, well inside the 20 s context, so the text is
  // SQLite's own and not a deadline error.
  EXPECT_NE(r.error().text().find("database is locked"), std::string::npos) << r.error().text();
  sqlite3_close(other);
  std::filesystem::remove(file);
}

TEST(DatabasePool, ServerErrorsNeverShowThePassword) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_PG_URL");
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_MYSQL_URL");
  for (DatabaseKind kind : {DatabaseKind::Postgres, DatabaseKind::MySQL}) {
    config::Config cfg;
    // Two different failures are provoked: this entry reaches the server and is refused at login,
    // while the one on port 1 cannot connect. Each builds its message on another path, so both are
    // checked.
    auto wrong = test::serviceConfig(kind, "wrong");
    wrong.password = "not-the-Secret-42";
    cfg.databases["wrong"] = wrong;
    auto down = test::serviceConfig(kind, "down");
    down.port = 1;  // nothing listens there
    down.password = "not-the-Secret-42";
    cfg.databases["down"] = down;
    DatabasePool pool;
    for (const char* name : {"wrong", "down"}) {
      auto d = pool.get(cfg, name);
      // Opening succeeds even with a wrong password or a dead port, because no connection is made
      // yet. The error appears at the first query.
      ASSERT_TRUE(d) << d.error().text();
      auto rows = (*d)->query(timeout(10s), "SELECT 1", {}, RowLimits::rows(0), StatementTraits::plainRead());
      ASSERT_FALSE(rows) << name;
      // Looks for a middle piece of the password, so a message that shows only part of it around
      // that piece is caught as well.
      EXPECT_EQ(rows.error().text().find("Secret"), std::string::npos) << rows.error().text();
      EXPECT_FALSE(rows.error().text().empty());
    }
  }
}

// ---------------------------------------------------------------------------- connection pool

struct CountingConnection : PooledConnection {
  // Raises the counter here and lowers it in the destructor, so live equals the number of
  // connections that exist now. The counter is held by reference and must outlive the pool; the
  // tests declare it first for that reason.
  explicit CountingConnection(std::atomic<int>& live) : live_(live) { ++live_; }
  ~CountingConnection() override { --live_; }
  std::atomic<int>& live_;
};

ConnectionPool::Dialer countingDialer(std::atomic<int>& live) {
  return [&live](const Context&) -> Result<std::unique_ptr<PooledConnection>> {
    return std::unique_ptr<PooledConnection>(std::make_unique<CountingConnection>(live));
  };
}

TEST(ConnectionPool, ReusesIdleConnectionsAndWaitsAtTheLimit) {
  std::atomic<int> live{0};
  // Both limits are two, with no idle time and no maximum age, so only use, discard and close
  // decide how long a connection lives.
  ConnectionPool pool(PoolLimits{2, 2, std::nullopt, std::nullopt}, countingDialer(live));
  {
    auto a = pool.acquire(timeout());
    auto b = pool.acquire(timeout());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(live.load(), 2);
    // at the limit a third caller waits, and gives up with its context
    auto c = pool.acquire(timeout(100ms));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(Sentinel::DeadlineExceeded));
    // The lease moves into the thread, which hands it back after 50 ms while the main thread waits
    // in acquire. The lambda is mutable because it overwrites its captured lease.
    std::thread giver([a = std::move(*a)]() mutable {
      std::this_thread::sleep_for(50ms);
      a = ConnectionPool::Lease();
    });
    auto d = pool.acquire(timeout());
    giver.join();
    ASSERT_TRUE(d);
    d->discard();  // a discarded connection is closed, not reused
  }
  // Two were dialled. One was discarded and one went back to the pool when its lease left the
  // scope, so 2 - 1 = 1 remains.
  EXPECT_EQ(live.load(), 1);
  // Three acquires succeeded with two dials, so the third took over the connection the thread gave
  // back.
  EXPECT_EQ(pool.stats().dials, 2);
  pool.close();
  EXPECT_EQ(live.load(), 0);
  EXPECT_FALSE(pool.acquire(timeout()));
}

TEST(ConnectionPool, IdleConnectionsCloseAfterTheirIdleTime) {
  std::atomic<int> live{0};
  ConnectionPool pool(PoolLimits{4, 4, 100ms, std::nullopt}, countingDialer(live));
  { auto a = pool.acquire(timeout()); }
  EXPECT_EQ(live.load(), 1);
  // Polls for up to 100 x 20 ms = 2 s instead of sleeping a fixed time, so a slow machine has room
  // and a fast one finishes early. The loop does not touch the pool, so no call from here can
  // trigger the closing.
  for (int i = 0; i < 100 && live.load() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(live.load(), 0);  // closed by the pool itself, with nobody using it
}

TEST(ConnectionPool, OldConnectionsCloseAfterTheirCurrentUse) {
  std::atomic<int> live{0};
  ConnectionPool pool(PoolLimits{4, 4, std::nullopt, 50ms}, countingDialer(live));
  {
    auto a = pool.acquire(timeout());
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(live.load(), 1);  // never taken away while in use
  }
  // The connection was held for 80 ms against a maximum age of 50 ms, so giving it back closes it
  // instead of making it idle. The next acquire must therefore dial a second time.
  EXPECT_EQ(live.load(), 0);
  { auto b = pool.acquire(timeout()); }
  EXPECT_EQ(pool.stats().dials, 2);
}

}  // namespace
}  // namespace quenra::db
