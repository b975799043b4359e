#pragma once

// database_execute: a script of semicolon-separated statements, run one after another without an
// enclosing transaction, each on whatever pooled connection is free.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/json.h"
#include "core/record.h"
#include "core/reporter.h"
#include "core/tool_types.h"
#include "db/driver/row_set.h"
#include "db/pool.h"
#include "db/sql/classify.h"

namespace quenra::db {

struct DatabaseExecuteInput {
  std::string connection;
  std::string sql;
  std::optional<int64_t> timeoutSecs;
  std::optional<int64_t> maxRows;
};

struct DatabaseStatementResult {
  std::string statement;
  std::string statementKind;
  RowSet rows;  // left out when empty; written to the reply straight from the driver's rows
  std::optional<int64_t> rowCount;
  std::optional<int64_t> affectedRows;
  std::optional<int64_t> lastInsertId;
  std::optional<TruncationInfo> truncation;
};

struct DatabaseExecuteOutput {
  std::string message;
  int64_t statementCount = 0;
  std::vector<DatabaseStatementResult> results;
  std::string elapsed;
};

inline constexpr int64_t kExecuteDefaultTimeoutSecs = 30;
inline constexpr int64_t kExecuteMaxTimeoutSecs = 3600;
inline constexpr int64_t kExecuteDefaultMaxRows = 1000;
inline constexpr int64_t kExecuteMaxRows = 100000;

extern const std::string_view kDatabaseExecuteDescription;

// Bounds of the input schema: timeout_secs 1 to 3600, max_rows 1 to 100000.
RangeMap databaseExecuteRanges();

// One statement: a query returns up to maxRows rows (one more is asked for, to tell whether the
// result was cut), and no more than fit in rowRoom (bytes of the reply, as replyCostOfJson counts
// them), with what the rows cost in rowsCost when it is given; anything else returns its
// affected-row count and insert id.
Result<DatabaseStatementResult> executeDatabaseStatement(const Context& ctx, DatabaseDriver& driver,
                                                         const ClassifiedStatement& statement, int64_t maxRows,
                                                         size_t rowRoom, size_t* rowsCost = nullptr);

// The statement as its result shows it: whole, unless it would take more than half of the room
// left in the reply; then its head and tail around "...[middle truncated]...".
std::string statementEcho(std::string_view statement, size_t room);

// Runs the script. A failing statement ends the call: the results gathered so far come back
// together with the error, and later statements are never sent. The rows of all statements
// together are cut to what the reply can carry (structuredOutputBudget).
ToolOutcome<DatabaseExecuteOutput> databaseExecute(const Context& ctx, const config::Config& cfg,
                                                   DatabaseProvider& pool, const Reporter& reporter,
                                                   const DatabaseExecuteInput& in);

// Its handler also takes the call's Reporter, for confirmations.
inline auto databaseExecuteTool() {
  return toolSpec<DatabaseExecuteInput, DatabaseExecuteOutput>(
      "database_execute", std::string(kDatabaseExecuteDescription), &databaseExecute, databaseExecuteRanges());
}

}  // namespace quenra::db

template <>
struct quenra::record::Describe<quenra::db::DatabaseExecuteInput> {
  using T = quenra::db::DatabaseExecuteInput;
  static constexpr auto fields = std::tuple{
      field("connection", &T::connection,
            "Database connection name from configured databases. Use database_list_connections to see available "
            "names"),
      field("sql", &T::sql,
            "One or more semicolon-separated SQL statements to execute. They run sequentially without an enclosing "
            "transaction and may use different pooled connections, so transaction control statements (BEGIN, START "
            "TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, END) are rejected"),
      field("timeout_secs", &T::timeoutSecs,
            "Per-call timeout in seconds, applied to all statements (min: 1, default: 30, max: 3600)"),
      field("max_rows", &T::maxRows,
            "Maximum rows returned per query statement (min: 1, default: 1000, max: 100000). Rows beyond the cap are "
            "dropped and that statement's result carries a truncation object. Mutation/DDL statements are "
            "unaffected")};
};

template <>
struct quenra::record::Describe<quenra::db::DatabaseStatementResult> {
  using T = quenra::db::DatabaseStatementResult;
  static constexpr auto fields = std::tuple{
      field("statement", &T::statement, "SQL statement that produced this result"),
      field("statement_kind", &T::statementKind, "Classified statement kind: query, mutation, ddl, or other"),
      fieldOmitEmpty("rows", &T::rows, "Query result rows as JSON objects"),
      field("row_count", &T::rowCount, "Number of rows returned for queries"),
      field("affected_rows", &T::affectedRows, "Number of rows affected for modification statements"),
      field("last_insert_id", &T::lastInsertId, "Last inserted row ID (if applicable)"),
      field("truncation", &T::truncation, "Truncation metadata. Nil when output is not truncated")};
};

template <>
struct quenra::record::Describe<quenra::db::DatabaseExecuteOutput> {
  using T = quenra::db::DatabaseExecuteOutput;
  static constexpr auto fields =
      std::tuple{field("message", &T::message, "Human-readable status message"),
                 field("statement_count", &T::statementCount, "Number of SQL statements executed"),
                 field("results", &T::results, "Ordered per-statement execution results"),
                 field("elapsed", &T::elapsed, "Total execution time")};
};
