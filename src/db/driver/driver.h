#pragma once

// One uniform way to run SQL on PostgreSQL, MySQL and SQLite: a DatabaseDriver per configured
// connection, backed by that engine's pool of client connections (the DatabaseHandle).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "db/driver/conn_pool.h"
#include "db/driver/row_set.h"
#include "db/driver/scan.h"

namespace quenra::db {

struct ExecResult {
  int64_t rowsAffected = 0;
  std::optional<int64_t> lastInsertId;  // absent when the engine cannot tell
};

// What the caller knows about a statement that decides how it is run to its end.
struct StatementTraits {
  // Once the caller has enough rows the statement may be cancelled. Otherwise the rest of its rows
  // are read and dropped: cancelling would roll back what it did.
  bool cancellable = false;
  // The statement may leave state in its session (settings, variables, temporary objects,
  // prepared statements, locks): its connection is reset, or closed, before it is used again.
  bool changesSession = true;

  // A catalogue query or another read that leaves nothing behind.
  static StatementTraits plainRead() { return {true, false}; }
};

// The error of a statement after which the session was still inside a transaction. The
// transaction is rolled back: no later statement could ever commit it.
inline constexpr std::string_view kTransactionLeftOpenMessage =
    "the statement left a transaction open, so it was rolled back: each statement runs on its own and may use a "
    "different pooled connection, so no transaction can span statements";

// Statement texts are C strings to some clients: a NUL would cut the statement short.
inline constexpr std::string_view kNulInStatementMessage = "sql: the statement text contains a NUL character";

struct RawColumn {
  std::string name;
  std::string typeName;  // upper-cased as the client reports it
};

// Receives one result: its columns once, then row after row.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Status columns(const std::vector<RawColumn>& columns) = 0;
  // Takes one row; false means "enough": the handle then stops reading (the row is not taken).
  virtual Result<bool> row(const std::vector<Cell>& cells) = 0;
};

// An engine's pool of connections behind one handle. Safe for concurrent use: each statement
// borrows a connection for its duration, and the connection goes back in the state of a new one
// (a statement that left a transaction open fails with kTransactionLeftOpenMessage). A statement
// whose context ends is interrupted on the server and returns the context's error.
class DatabaseHandle {
 public:
  virtual ~DatabaseHandle() = default;
  virtual config::DatabaseKind kind() const = 0;
  // Runs one statement that returns rows, handing them to the sink until it has enough.
  virtual Status query(const Context& ctx, std::string_view sql, const std::vector<Json>& args, RowSink& sink,
                       const StatementTraits& traits) = 0;
  // Runs a statement and discards any rows.
  virtual Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                                     const StatementTraits& traits) = 0;
  // Closes every connection of the pool.
  virtual void close() = 0;
  virtual ConnectionPool::Stats poolStats() const = 0;
  // A handle whose statements all run on one connection of this pool, taken at the first of them,
  // so that what one statement leaves in the session (a variable, a setting) is there for the
  // next, as in the engine's own client. The connection goes back, in the state of a new one, when
  // the pinned handle is closed or destroyed. For one caller at a time.
  virtual std::unique_ptr<DatabaseHandle> pin() = 0;
};

// A result as plain text, for catalogue queries that read names and counts: each cell is its
// text (integers in decimal, doubles in their shortest exact form) or nullopt for SQL NULL.
struct TextRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};
Result<TextRows> queryTextRows(DatabaseHandle& db, const Context& ctx, std::string_view sql,
                               const std::vector<Json>& args);

// How many rows a query keeps.
struct RowLimits {
  int64_t maxRows = 0;  // 0 or less: no limit
  size_t maxCost = 0;   // 0: no limit

  static RowLimits rows(int64_t maxRows) { return {maxRows, 0}; }
};

class DatabaseDriver {
 public:
  virtual ~DatabaseDriver() = default;
  virtual Status close() = 0;
  virtual DatabaseHandle& db() = 0;
  virtual Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                                     const StatementTraits& traits) = 0;
  virtual config::DatabaseKind kind() const = 0;
  // The rows, each a map from column name to JSON value. maxRows <= 0 reads them all; otherwise no
  // more than maxRows are kept, and fewer when the next row would take the set past maxCost
  // (bytes as replyCostOfJson counts them; 0: no bound).
  virtual Result<RowSet> query(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                               const RowLimits& limits, const StatementTraits& traits) = 0;
  virtual Result<std::string> version(const Context& ctx) = 0;
  // A driver over pin() of this one's handle: its statements share one session.
  virtual std::unique_ptr<DatabaseDriver> pinned() = 0;
};

// The driver of the kind over a handle.
std::unique_ptr<DatabaseDriver> makeDatabaseDriver(config::DatabaseKind kind, std::unique_ptr<DatabaseHandle> db);

// What the three drivers share: the handle, Close, Execute and the typed row reading, which takes
// the type lists of the driver's kind.
class BaseDriver : public DatabaseDriver {
 public:
  explicit BaseDriver(std::unique_ptr<DatabaseHandle> db) : db_(std::move(db)) {}
  Status close() override;
  DatabaseHandle& db() override { return *db_; }
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                             const StatementTraits& traits) override;
  Result<RowSet> query(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                       const RowLimits& limits, const StatementTraits& traits) override {
    return queryWith(kind(), ctx, sql, args, limits, traits);
  }
  std::unique_ptr<DatabaseDriver> pinned() override { return makeDatabaseDriver(kind(), db_->pin()); }

 protected:
  Result<RowSet> queryWith(config::DatabaseKind kind, const Context& ctx, std::string_view sql,
                           const std::vector<Json>& args, const RowLimits& limits, const StatementTraits& traits);
  Result<std::string> singleText(const Context& ctx, std::string_view sql);

 private:
  std::unique_ptr<DatabaseHandle> db_;
};

class MySQLDriver : public BaseDriver {
 public:
  using BaseDriver::BaseDriver;
  config::DatabaseKind kind() const override { return config::DatabaseKind::MySQL; }
  Result<std::string> version(const Context& ctx) override;
};

class PostgresDriver : public BaseDriver {
 public:
  using BaseDriver::BaseDriver;
  config::DatabaseKind kind() const override { return config::DatabaseKind::Postgres; }
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                             const StatementTraits& traits) override;
  Result<std::string> version(const Context& ctx) override;
};

class SQLiteDriver : public BaseDriver {
 public:
  using BaseDriver::BaseDriver;
  config::DatabaseKind kind() const override { return config::DatabaseKind::SQLite; }
  Result<std::string> version(const Context& ctx) override;
};

}  // namespace quenra::db
