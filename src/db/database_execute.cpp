/*
 * Runs a script of SQL statements in order and packs their results into one reply of limited size.
 * databaseExecute checks the arguments, finds the driver, splits the script, asks for consent
 * where the connection wants it, then hands the statements one by one to executeDatabaseStatement
 * on a single session. Two budgets shrink along the way: the time left of one shared deadline, and
 * the room left in the reply, which echoes and rows draw on.
 */
#include "db/database_execute.h"

#include <chrono>

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/utf8.h"
#include "core/validation.h"
#include "db/database_confirm.h"
#include "db/tools_common.h"

namespace quenra::db {

const std::string_view kDatabaseExecuteDescription =
    "Execute one or more semicolon-separated SQL statements on PostgreSQL, MySQL, or SQLite. No transaction "
    "wrapper: each statement commits independently and earlier statements remain committed even when a later one "
    "fails, so partial success is possible. Supports SELECT, INSERT, UPDATE, DELETE, DDL, and other SQL operations. "
    "Returns ordered per-statement results with rows for queries, or affected row counts and insert IDs for "
    "modification statements. Mutations and DDL execute immediately and may be irreversible; prefer SELECT for "
    "exploration. Connection names come from `database_list_connections`. Transaction control statements (BEGIN, "
    "START TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, END) are rejected: statements may run on different "
    "pooled connections, so transaction and session state cannot span statements — run atomic work as a single "
    "statement or use the database's native client for interactive transactions.";

// The keys must equal the field names in the input's Describe. databaseExecute checks against the
// same constants.
RangeMap databaseExecuteRanges() {
  RangeSpec timeout;
  timeout.minimum = 1;
  timeout.maximum = static_cast<double>(kExecuteMaxTimeoutSecs);
  RangeSpec maxRows;
  maxRows.minimum = 1;
  maxRows.maximum = static_cast<double>(kExecuteMaxRows);
  return {{"timeout_secs", timeout}, {"max_rows", maxRows}};
}

namespace {

// What a result costs in the reply besides its statement and rows: keys, counts, truncation.
constexpr size_t kResultOverhead = 256;
// What the output costs besides its results: message, count and elapsed time.
constexpr size_t kOutputOverhead = 512;
// How much of a statement's head and tail an echo keeps when the statement is cut.
constexpr size_t kEchoKeptBytes = 2048;

Error nulInSQLError() {
  return Error::kinded(ErrorKind::Validation, "the 'sql' parameter must not contain a NUL character");
}

}  // namespace

// A statement of up to 4096 bytes stays whole however little room is left, as a full head and tail
// would be no shorter. One of 10,000 bytes that costs more than half the room shrinks to at most
// 2048 + 24 + 2048 = 4120 bytes; either part may be a little shorter so that no character is
// split.
std::string statementEcho(std::string_view statement, size_t room) {
  if (replyCostOfText(statement) <= room / 2 || statement.size() <= 2 * kEchoKeptBytes) return std::string(statement);
  std::string echo(statement.substr(0, utf8::headCut(statement, kEchoKeptBytes)));
  echo += "...[middle truncated]...";
  echo += statement.substr(utf8::tailStart(statement, kEchoKeptBytes));
  return echo;
}

Result<DatabaseStatementResult> executeDatabaseStatement(const Context& ctx, DatabaseDriver& driver,
                                                         const ClassifiedStatement& statement, int64_t maxRows,
                                                         size_t rowRoom, size_t* rowsCost) {
  DatabaseStatementResult result;
  result.statement = statement.sql;
  result.statementKind = statement.kind;
  const StatementTraits traits{statement.cancellable, statement.changesSession};
  if (statement.kind == kSQLKindQuery) {
    // One row more than returned tells a result of exactly maxRows rows from a longer one. The
    // array's brackets take their share of the room.
    const size_t brackets = replyCostOfJson("[]");
    // With maxRows 1000 the driver is asked for 1001. The sizes are unsigned, so the room is first
    // raised to one byte more than the brackets: with rowRoom 0 the limit becomes 1 instead of
    // wrapping round to a huge number.
    const RowLimits limits{maxRows + 1, std::max(rowRoom, brackets + 1) - brackets};
    auto rows = driver.query(ctx, statement.sql, {}, limits, traits);
    if (!rows) return fail(rows.error());
    bool cut = rows->rowsLeftOut();
    if (static_cast<int64_t>(rows->size()) > maxRows) {
      rows->truncate(static_cast<size_t>(maxRows));
      cut = true;
    }
    // The total count stays unset: the query was limited, so the full number of rows is not known
    // here.
    if (cut) result.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
    // Written only when there are rows, so the caller must start it at 0. Cost and count are read
    // before the rows are moved away.
    if (rowsCost != nullptr && !rows->empty()) *rowsCost = rows->replyCost();
    result.rowCount = static_cast<int64_t>(rows->size());
    result.rows = std::move(*rows);
    return result;
  }
  auto exec = driver.execute(ctx, statement.sql, {}, traits);
  if (!exec) return fail(exec.error());
  result.affectedRows = exec->rowsAffected;
  result.lastInsertId = exec->lastInsertId;
  return result;
}

ToolOutcome<DatabaseExecuteOutput> databaseExecute(const Context& ctx, const config::Config& cfg,
                                                   DatabaseProvider& pool, const Reporter& reporter,
                                                   const DatabaseExecuteInput& in) {
  using Outcome = ToolOutcome<DatabaseExecuteOutput>;
  if (auto err = requireField("connection", in.connection)) return Outcome::failed(*err);
  if (auto err = requireField("sql", in.sql)) return Outcome::failed(*err);
  if (in.sql.find('\0') != std::string::npos) return Outcome::failed(nulInSQLError());

  auto driver = pool.get(cfg, in.connection);
  if (!driver) return Outcome::failed(connectionError(in.connection, driver.error()));
  const auto configured = cfg.databases.find(in.connection);
  const bool confirmDestructive = configured != cfg.databases.end() && configured->second.confirmDestructive;

  if (auto err = validateRange("timeout_secs", in.timeoutSecs, 1, kExecuteMaxTimeoutSecs)) return Outcome::failed(*err);
  if (auto err = validateRange("max_rows", in.maxRows, 1, kExecuteMaxRows)) return Outcome::failed(*err);
  const int64_t maxRows = in.maxRows.value_or(kExecuteDefaultMaxRows);

  // The dialect comes from the driver, so the pool lookup has to precede the split. The whole
  // script is split before anything runs: an error here means that none of its statements was
  // sent.
  auto statements = splitAndClassifySQL(in.sql, sqlDialectOf((*driver)->kind()));
  if (!statements) return Outcome::failed(statements.error());

  if (confirmDestructive) {
    if (auto refused = confirmDestructiveSQL(ctx, reporter, in.connection, *statements)) {
      return Outcome::failed(*refused);
    }
  }

  // The deadline starts after the confirmation: the user's time to answer does not count.
  auto timeout = resolveTimeoutSecs("timeout_secs", in.timeoutSecs, kExecuteDefaultTimeoutSecs, kExecuteMaxTimeoutSecs);
  if (!timeout) return Outcome::failed(timeout.error());
  // One deadline covers all statements: if the first takes 25 of 30 seconds, the rest share about
  // 5.
  const Context callCtx = ctx.withTimeout(*timeout);

  // The statements share one session, as in the engine's own client: what one sets (a variable, a
  // setting) the next sees. The session ends with the call, and its connection goes back as new.
  std::unique_ptr<DatabaseDriver> session = (*driver)->pinned();
  const auto started = std::chrono::steady_clock::now();
  const int64_t total = static_cast<int64_t>(statements->size());
  DatabaseExecuteOutput out;
  out.results.reserve(statements->size());
  size_t room = structuredOutputBudget();
  // Each subtraction from room is capped at room itself, so it stops at 0 and cannot wrap. At 0
  // the later statements still run; only their echoes and rows are limited.
  room -= std::min(room, kOutputOverhead);
  for (const ClassifiedStatement& statement : *statements) {
    const std::string echo = statementEcho(statement.sql, room);
    // The echo is paid for before the rows are fetched. With 20,000 bytes left and an echo costing
    // 100, the rows may take 20,000 - 100 - 256 = 19,644.
    room -= std::min(room, replyCostOfText(echo) + kResultOverhead);
    size_t rowsCost = 0;
    // Only a later statement needs to know what these rows took of the room.
    const bool last = &statement == &statements->back();
    auto result = executeDatabaseStatement(callCtx, *session, statement, maxRows, room, last ? nullptr : &rowsCost);
    if (!result) {
      // Only finished statements have an entry in results, so the failing one is not counted: when
      // the third of five fails, the message says 2 of 5. What the first two did stays done.
      out.statementCount = static_cast<int64_t>(out.results.size());
      out.elapsed = formatElapsed(started);
      out.message =
          strprintf("Executed %lld of %lld SQL statements before failure, took %s",
                    static_cast<long long>(out.statementCount), static_cast<long long>(total), out.elapsed.c_str());
      return Outcome::partial(std::move(out), connectionError(in.connection, result.error()));
    }
    // The full text was executed; only now does the shorter echo replace it in the result.
    result->statement = echo;
    room -= std::min(room, rowsCost);
    out.results.push_back(std::move(*result));
  }
  out.statementCount = total;
  out.elapsed = formatElapsed(started);
  out.message = strprintf("Executed %lld SQL %s, took %s", static_cast<long long>(total),
                          std::string(pluralize(total, "statement", "statements")).c_str(), out.elapsed.c_str());
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::db
