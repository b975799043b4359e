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
#include "db/conn_pool.h"
#include "db/row_set.h"
#include "db/scan.h"

namespace quenra::db {

struct ExecResult {
  int64_t rowsAffected = 0;
  std::optional<int64_t> lastInsertId;  // absent when the engine cannot tell
};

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
// borrows a connection for its duration. A statement whose context ends is interrupted on the
// server and returns the context's error.
class DatabaseHandle {
 public:
  virtual ~DatabaseHandle() = default;
  virtual config::DatabaseKind kind() const = 0;
  // Runs one statement that returns rows, handing them to the sink until it has enough.
  virtual Status query(const Context& ctx, std::string_view sql, const std::vector<Json>& args, RowSink& sink) = 0;
  // Runs a statement and discards any rows.
  virtual Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args) = 0;
  // Closes every connection of the pool.
  virtual void close() = 0;
  virtual ConnectionPool::Stats poolStats() const = 0;
};

// A result as plain text, for catalogue queries that read names and counts: each cell is its
// text (integers in decimal, doubles in their shortest exact form) or nullopt for SQL NULL.
struct TextRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};
Result<TextRows> queryTextRows(DatabaseHandle& db, const Context& ctx, std::string_view sql,
                               const std::vector<Json>& args);

class DatabaseDriver {
 public:
  virtual ~DatabaseDriver() = default;
  virtual Status close() = 0;
  virtual DatabaseHandle& db() = 0;
  virtual Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args) = 0;
  virtual config::DatabaseKind kind() const = 0;
  // The rows, each a map from column name to JSON value; maxRows <= 0 reads them all, otherwise
  // reading stops after maxRows rows.
  virtual Result<RowSet> query(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                                         int64_t maxRows) = 0;
  virtual Result<std::string> version(const Context& ctx) = 0;
};

// What the three drivers share: the handle, Close, Execute and the typed row reading, which takes
// the type lists of the driver's kind.
class BaseDriver : public DatabaseDriver {
 public:
  explicit BaseDriver(std::unique_ptr<DatabaseHandle> db) : db_(std::move(db)) {}
  Status close() override;
  DatabaseHandle& db() override { return *db_; }
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args) override;
  Result<RowSet> query(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                       int64_t maxRows) override {
    return queryWith(kind(), ctx, sql, args, maxRows);
  }

 protected:
  Result<RowSet> queryWith(config::DatabaseKind kind, const Context& ctx, std::string_view sql,
                           const std::vector<Json>& args, int64_t maxRows);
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
  Result<ExecResult> execute(const Context& ctx, std::string_view sql, const std::vector<Json>& args) override;
  Result<std::string> version(const Context& ctx) override;
};

class SQLiteDriver : public BaseDriver {
 public:
  using BaseDriver::BaseDriver;
  config::DatabaseKind kind() const override { return config::DatabaseKind::SQLite; }
  Result<std::string> version(const Context& ctx) override;
};

}  // namespace quenra::db
