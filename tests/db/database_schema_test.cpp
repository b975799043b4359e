// database_schema against the real PostgreSQL, MariaDB and SQLite: list mode with the version,
// per-table mode with missing tables, duplicates and more tables than run at once, default schema
// names, and failures that stay inside one table's entry.

#include "db/database_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "db/database_test_support.h"
#include "mcp/schema_validator.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;
using Names = std::vector<std::string>;

// Calls the tool and checks any output against its published schema, so each test covers the
// encoding as well. Leaving tables empty selects list mode; a list of names selects per-table
// mode.
ToolOutcome<DatabaseSchemaOutput> describe(const config::Config& cfg, DatabasePool& pool, const std::string& connection,
                                           std::optional<Names> tables, std::optional<std::string> schema = {}) {
  auto r = databaseSchema(Context::background(), cfg, pool, {connection, std::move(tables), std::move(schema)});
  if (r.output) {
    Json encoded = record::toJson(*r.output);
    EXPECT_EQ(mcp::validateAgainstSchema(record::schemaFor<DatabaseSchemaOutput>(), encoded), std::nullopt)
        << encoded.dump();
  }
  return r;
}

// Keeps the order of the reply, so comparing the result with a list also checks the sorting.
Names tableNames(const DatabaseSchemaOutput& out) {
  Names n;
  for (const auto& t : out.tables) n.push_back(t.name);
  return n;
}

TEST(DatabaseSchema, PostgresListAndPerTableMode) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_PG_URL");
  auto cfg = test::configWith(test::serviceConfig(DatabaseKind::Postgres, "pg"));
  DatabasePool pool;
  auto driver = test::mustGet(pool, cfg, "pg");
  ASSERT_TRUE(driver);
  // A schema of its own makes exact table counts possible even on a server that holds other
  // tables.
  const std::string schema = test::uniqueTable("dbtools_tool");
  test::mustExec(*driver, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  test::mustExec(*driver, "CREATE SCHEMA " + schema);
  test::mustExec(*driver, "CREATE TABLE " + schema + ".users (id int PRIMARY KEY, email text UNIQUE, name text)");
  // Must come after users, because the foreign key needs its target to exist.
  test::mustExec(*driver, "CREATE TABLE " + schema + ".orders (id int PRIMARY KEY, user_id int REFERENCES " + schema +
                              ".users (id))");

  auto list = describe(cfg, pool, "pg", std::nullopt, schema);
  ASSERT_TRUE(list.output) << list.error->text();
  EXPECT_EQ(list.output->message, "Found 2 tables");
  // Sorted by name: orders comes first although it was created second.
  EXPECT_EQ(tableNames(*list.output), (Names{"orders", "users"}));
  // Ties the test to a PostgreSQL server of major version 15; another one fails here.
  EXPECT_EQ(list.output->databaseVersion.substr(0, 3), "15.");
  // The two modes fill separate fields: list mode leaves the per-table schemas empty, and
  // per-table mode leaves the table list and the version empty.
  EXPECT_TRUE(list.output->tableSchemas.empty());

  auto some = describe(cfg, pool, "pg", Names{"users", "nope"}, schema);
  ASSERT_TRUE(some.output);
  // A missing table is reported in its own entry and doesn't fail the call.
  EXPECT_FALSE(some.error);
  const auto& entries = some.output->tableSchemas;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "users");
  ASSERT_TRUE(entries[0].tableSchema);
  EXPECT_EQ(entries[0].tableSchema->columns.size(), 3u);
  EXPECT_EQ(entries[1].name, "nope");
  ASSERT_TRUE(entries[1].error);
  EXPECT_EQ(entries[1].error->code, "not_found");
  EXPECT_EQ(entries[1].error->message, "table 'nope' not found");
  // Only the three columns of users are counted, since a failed entry adds none.
  EXPECT_EQ(some.output->message, "Retrieved schema for 1 of 2 tables (1 failed), 3 columns total");
  EXPECT_TRUE(some.output->tables.empty());
  EXPECT_TRUE(some.output->databaseVersion.empty());

  // without `schema` PostgreSQL looks in public, where these tables are not
  auto inPublic = describe(cfg, pool, "pg", Names{"users"});
  ASSERT_TRUE(inPublic.output);
  EXPECT_EQ(inPublic.output->tableSchemas.at(0).error->code, "not_found");
  EXPECT_EQ(inPublic.output->message, "Retrieved schema for 0 of 1 table (1 failed), 0 columns total");

  auto both = describe(cfg, pool, "pg", Names{"orders", "users"}, schema);
  // Three columns of users and two of orders make five. With no failures the message drops the
  // "of" form.
  EXPECT_EQ(both.output->message, "Retrieved schema for 2 tables, 5 columns total");
  EXPECT_EQ(both.output->tableSchemas.at(0).tableSchema->foreignKeys.size(), 1u);
  test::mustExec(*driver, "DROP SCHEMA " + schema + " CASCADE");
}

TEST(DatabaseSchema, MySQLDefaultsToTheConnectionsDatabase) {
  QUENRA_REQUIRE_SERVICE("QUENRA_TEST_MYSQL_URL");
  auto c = test::serviceConfig(DatabaseKind::MySQL, "my");
  auto cfg = test::configWith(c);
  DatabasePool pool;
  auto driver = test::mustGet(pool, cfg, "my");
  ASSERT_TRUE(driver);
  const std::string table = test::uniqueTable("dbtools_tool");
  test::mustExec(*driver, "DROP TABLE IF EXISTS " + table);
  test::mustExec(*driver, "CREATE TABLE " + table + " (id INT PRIMARY KEY, note TEXT)");

  auto list = describe(cfg, pool, "my", std::nullopt);
  ASSERT_TRUE(list.output) << list.error->text();
  // The database may contain unrelated tables, so the test looks for its own name and makes no
  // claim about the full list.
  Names names = tableNames(*list.output);
  EXPECT_NE(std::find(names.begin(), names.end(), table), names.end());
  EXPECT_FALSE(list.output->databaseVersion.empty());
  EXPECT_NE(list.output->databaseVersion, "unknown");

  auto one = describe(cfg, pool, "my", Names{table});
  ASSERT_TRUE(one.output);
  EXPECT_EQ(one.output->message, "Retrieved schema for 1 table, 2 columns total");
  // An explicit schema overrides the connection's database, so the table that was just found is
  // now missing.
  auto elsewhere = describe(cfg, pool, "my", Names{table}, c.database + "_elsewhere");
  EXPECT_EQ(elsewhere.output->tableSchemas.at(0).error->code, "not_found");
  test::mustExec(*driver, "DROP TABLE " + table);
}

// Table t0 has one column, t1 has two and so on up to nine for t8. The column count thus
// identifies the table, and an entry paired with the wrong name would show.
TEST(DatabaseSchema, SQLiteIgnoresSchemaAndDescribesManyTablesInOrder) {
  test::TempDir dir;
  auto cfg = test::configWith(test::sqliteConfig("lite", dir.file("many.db")));
  DatabasePool pool;
  auto driver = test::mustGet(pool, cfg, "lite");
  ASSERT_TRUE(driver);
  Names requested;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "t" + std::to_string(i);
    std::string columns = "c0 INT";
    for (int k = 1; k <= i; ++k) columns += ", c" + std::to_string(k) + " TEXT";
    test::mustExec(*driver, "CREATE TABLE " + name + " (" + columns + ")");
    requested.push_back(name);
  }
  // An index on an expression alone names no column, which is the edge case checked at the end.
  test::mustExec(*driver, "CREATE INDEX expr_only ON t3 (lower(c1))");
  requested.push_back("t2");  // a duplicate gets its own entry
  requested.push_back("missing");

  // SQLite gets a schema name that doesn't exist and must still find all nine tables.
  auto list = describe(cfg, pool, "lite", std::nullopt, std::string("whatever"));
  ASSERT_TRUE(list.output);
  EXPECT_EQ(list.output->message, "Found 9 tables");
  EXPECT_EQ(list.output->tables.size(), 9u);

  auto r = describe(cfg, pool, "lite", requested, std::string("whatever"));
  ASSERT_TRUE(r.output);
  const auto& entries = r.output->tableSchemas;
  // Fatal, because the loops and fixed positions below index into the entries.
  ASSERT_EQ(entries.size(), requested.size());
  // Tables are described in parallel, yet the entries must follow the order of the request rather
  // than the order of completion.
  for (size_t i = 0; i < requested.size(); ++i) EXPECT_EQ(entries[i].name, requested[i]);
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(entries[size_t(i)].tableSchema) << i;
    EXPECT_EQ(entries[size_t(i)].tableSchema->columns.size(), size_t(i) + 1);
  }
  // Position 9 is the repeated t2 with its three columns, and position 10 is the missing table.
  EXPECT_EQ(entries[9].tableSchema->columns.size(), 3u);
  EXPECT_EQ(entries[10].error->code, "not_found");
  // 45 columns of t0..t8 plus 3 of the duplicate t2
  EXPECT_EQ(r.output->message, "Retrieved schema for 10 of 11 tables (1 failed), 48 columns total");
  // the expression-only index has an empty column list, which the output schema accepts
  Json t3 = record::toJson(*entries[3].tableSchema);
  EXPECT_EQ(t3["indexes"][0]["columns"], Json::array()) << t3.dump();
}

// Passes statements on to a real handle, but holds each one until kSchemaParallelTables are in
// flight together (once), and records the most that ever were: a serial implementation never
// reaches the number, an unbounded one exceeds it.
class GatedHandle : public DatabaseHandle {
 public:
  // Only a reference is kept, so the wrapped handle must outlive this one.
  explicit GatedHandle(DatabaseHandle& inner) : inner_(inner) {}
  config::DatabaseKind kind() const override { return inner_.kind(); }
  Status query(const Context& ctx, std::string_view sql, const std::vector<Json>& args, RowSink& sink,
               const StatementTraits& traits) override {
    {
      // The lock covers the gate only. Holding it during the real query would run the statements
      // one by one and defeat the measurement.
      std::unique_lock lock(mu_);
      // Counts statements, not tables, so the peak equals the number of parallel tables only while
      // each table runs its own statements one after another.
      peak_ = std::max(peak_, ++inFlight_);
      if (inFlight_ >= static_cast<int>(kSchemaParallelTables)) released_ = true;
      cv_.notify_all();
      // Waiting releases the mutex, which lets further statements enter and raise the count. The
      // arrival that fills the gate wakes the rest, and later statements pass without waiting.
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
      released_ = true;  // a gate that never filled opens for good: the test fails on the peak, not slowly
    }
    Status st = inner_.query(ctx, sql, args, sink, traits);
    std::lock_guard lock(mu_);
    // Done for failed queries as well, since the status is returned rather than thrown; otherwise
    // the count would creep upward and inflate the peak.
    --inFlight_;
    return st;
  }
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                             const StatementTraits& traits) override {
    return inner_.execute(ctx, sql, args, traits);
  }
  // Does nothing because the real handle belongs to the wrapped driver.
  void close() override {}
  ConnectionPool::Stats poolStats() const override { return inner_.poolStats(); }
  // Returns the inner handle's own pin, so statements sent through it bypass the gate and are not
  // counted.
  std::unique_ptr<DatabaseHandle> pin() override { return inner_.pin(); }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  DatabaseHandle& inner_;
  std::mutex mu_;  // guards the counters and the gate
  std::condition_variable cv_;
  int inFlight_ = 0;
  int peak_ = 0;
  bool released_ = false;
};

// Wraps a real driver so that statements sent through db() meet the gate. Its own execute, query
// and version calls go straight to the inner driver and are not counted.
class GatedDriver : public DatabaseDriver {
 public:
  explicit GatedDriver(std::shared_ptr<DatabaseDriver> inner) : inner_(std::move(inner)), handle_(inner_->db()) {}
  Status close() override { return {}; }
  DatabaseHandle& db() override { return handle_; }
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                             const StatementTraits& traits) override {
    return inner_->execute(ctx, sql, args, traits);
  }
  config::DatabaseKind kind() const override { return inner_->kind(); }
  Result<RowSet> query(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                       const RowLimits& limits, const StatementTraits& traits) override {
    return inner_->query(ctx, sql, args, limits, traits);
  }
  Result<std::string> version(const Context& ctx) override { return inner_->version(ctx); }
  std::unique_ptr<DatabaseDriver> pinned() override { return inner_->pinned(); }
  GatedHandle& gate() { return handle_; }

 private:
  // Must stay declared before handle_: members are initialised in this order, and handle_ is built
  // from inner_->db(). The shared pointer also keeps the object behind that reference alive.
  std::shared_ptr<DatabaseDriver> inner_;
  GatedHandle handle_;
};

class GatedProvider : public DatabaseProvider {
 public:
  explicit GatedProvider(std::shared_ptr<GatedDriver> driver) : driver_(std::move(driver)) {}
  // Ignores the configuration and the name and hands out the same gated driver each time, so one
  // gate sees the statements of the whole call.
  Result<std::shared_ptr<DatabaseDriver>> get(const config::Config&, const std::string&) override { return driver_; }

 private:
  std::shared_ptr<GatedDriver> driver_;
};

TEST(DatabaseSchema, DescribesExactlyFourTablesAtOnce) {
  test::TempDir dir;
  auto cfg = test::configWith(test::sqliteConfig("lite", dir.file("gate.db")));
  DatabasePool pool;
  auto real = test::mustGet(pool, cfg, "lite");
  ASSERT_TRUE(real);
  Names requested;
  // Twelve tables are more than may run at once, so an implementation without a limit would have
  // the chance to exceed the expected peak.
  for (int i = 0; i < 12; ++i) {
    requested.push_back("g" + std::to_string(i));
    test::mustExec(*real, "CREATE TABLE " + requested.back() + " (id INT)");
  }
  auto gated = std::make_shared<GatedDriver>(real);
  GatedProvider provider(gated);
  auto r = databaseSchema(Context::background(), cfg, provider, {"lite", requested, std::nullopt});
  ASSERT_TRUE(r.output);
  EXPECT_EQ(r.output->message, "Retrieved schema for 12 tables, 12 columns total");
  // Equality checks both directions: too little parallelism leaves the peak below the constant,
  // too much pushes it above.
  EXPECT_EQ(gated->gate().peak(), static_cast<int>(kSchemaParallelTables));
}

TEST(DatabaseSchema, ConnectionFailuresFailListModeButStayInsideTableEntries) {
  test::TempDir dir;
  // a database file in a directory that does not exist: every statement fails to open it
  auto cfg = test::configWith(test::sqliteConfig("broken", dir.file("missing/dir/x.db")));
  DatabasePool pool;

  auto list = describe(cfg, pool, "broken", std::nullopt);
  ASSERT_TRUE(list.error);
  EXPECT_FALSE(list.output);
  EXPECT_TRUE(list.error->hasKind(ErrorKind::Database));
  EXPECT_EQ(list.error->text().rfind("Database error: on connection 'broken': ", 0), 0u) << list.error->text();

  auto tables = describe(cfg, pool, "broken", Names{"a", "b"});
  // The same broken connection that fails list mode outright yields a normal output here, with one
  // failed entry for each requested table.
  ASSERT_TRUE(tables.output);
  EXPECT_FALSE(tables.error);
  for (const auto& e : tables.output->tableSchemas) {
    ASSERT_TRUE(e.error) << e.name;
    // The code differs from "not_found", so a client can tell an unreachable database from a table
    // that doesn't exist.
    EXPECT_EQ(e.error->code, "io");
    EXPECT_EQ(e.error->message.rfind("failed to introspect table '" + e.name + "': ", 0), 0u) << e.error->message;
  }
  EXPECT_EQ(tables.output->message, "Retrieved schema for 0 of 2 tables (2 failed), 0 columns total");

  auto unknown = describe(cfg, pool, "nope", std::nullopt);
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->text(),
            "Database error: on connection 'nope': Not found: connection 'nope' not found (available: broken)");
  // A blank name is rejected before any table is looked at, so the error is for the whole call and
  // not for an entry.
  auto blank = describe(cfg, pool, "", Names{"a"});
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->text(), "Validation error: the 'connection' parameter is required");
}

}  // namespace
}  // namespace quenra::db
