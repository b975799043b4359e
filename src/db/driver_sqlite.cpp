#include "db/driver_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/format.h"
#include "db/conn_string.h"
#include "db/pooled_handle.h"
#include "db/value.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;

// Owns the sqlite3 handle and closes it on destruction. The busy handler keeps a pointer to this
// object, so it must stay at one address; passing its unique_ptr around does not move it.
class SQLiteConnection : public PooledConnection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  // The handle may be null when opening failed, which sqlite3_close_v2 accepts as a no-op.
  ~SQLiteConnection() override { sqlite3_close_v2(db_); }
  sqlite3* get() const { return db_; }

  // Replaces SQLite's own busy wait, which sqlite3_interrupt does not end, by one of the same
  // length that also ends when the statement's context does.
  void installBusyWait(int timeoutMs) {
    busyTimeoutMs_ = timeoutMs;
    sqlite3_busy_handler(db_, &SQLiteConnection::onBusy, this);
  }
  // Clears what an earlier statement's cancellation left behind. It must run before the cancel
  // callback is registered, or it could wipe out a cancellation of the new statement.
  void beginStatement() { canceled_.store(false); }
  // Both steps are needed: the flag ends a busy wait, and the interrupt ends a statement that is
  // executing.
  void cancel() {
    canceled_.store(true);
    sqlite3_interrupt(db_);
  }

 private:
  // SQLite passes how often it has already called for the same lock, and the time waited is summed
  // again from the table. With a timeout of 50 and count 5, 1+2+5+10+15 = 33 ms have passed, so
  // the next delay of 20 is cut to 17. At count 6 the sum is 53 and the handler returns 0, which
  // makes SQLite give up with a busy error.
  static int onBusy(void* self, int count) {
    auto* conn = static_cast<SQLiteConnection*>(self);
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kSteps = int(sizeof kDelaysMs / sizeof kDelaysMs[0]);
    int waited = 0;
    for (int i = 0; i < count; ++i) waited += kDelaysMs[std::min(i, kSteps - 1)];
    int delay = kDelaysMs[std::min(count, kSteps - 1)];
    if (conn->canceled_.load() || waited >= conn->busyTimeoutMs_) return 0;
    sqlite3_sleep(std::min(delay, conn->busyTimeoutMs_ - waited));
    // Looks at the flag again, so a cancellation during the sleep takes effect after one delay, at
    // most 100 ms.
    return conn->canceled_.load() ? 0 : 1;
  }

  sqlite3* db_;
  int busyTimeoutMs_ = 0;
  std::atomic<bool> canceled_{false};
};

// Finalizes a prepared statement on every way out.
struct StatementGuard {
  // Stays null if preparing fails or the text holds no statement; sqlite3_finalize ignores null.
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

// The declared type upper-cased without its size ("DECIMAL(10,2)" is a DECIMAL); "" for expressions.
std::string declaredType(sqlite3_stmt* stmt, int column) {
  const char* decl = sqlite3_column_decltype(stmt, column);
  if (decl == nullptr) return "";
  std::string_view d = decl;
  // Without a parenthesis find gives npos and the whole declaration is kept, so "double precision"
  // becomes "DOUBLE PRECISION".
  std::string upper(trimSpace(d.substr(0, d.find('('))));
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// True when nothing but blanks and comments is left.
bool onlyCommentsLeft(const char* p, const char* end) {
  while (p < end) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
    } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
      p += 2;
      while (end - p >= 2 && !(p[0] == '*' && p[1] == '/')) ++p;
      // Fewer than two characters left means the comment was never closed; it then reaches to the
      // end of the text.
      p = end - p >= 2 ? p + 2 : end;
    } else {
      return false;
    }
  }
  return true;
}

// Binds one argument at a 1-based index and returns SQLite's result code. Booleans become 1 or 0,
// as SQLite has no boolean storage class.
int bindArg(sqlite3_stmt* stmt, int index, const Json& arg) {
  switch (arg.type()) {
    case Json::value_t::null: return sqlite3_bind_null(stmt, index);
    case Json::value_t::boolean: return sqlite3_bind_int64(stmt, index, arg.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer: return sqlite3_bind_int64(stmt, index, arg.get<int64_t>());
    case Json::value_t::number_float: return sqlite3_bind_double(stmt, index, arg.get<double>());
    default: {
      // JSON null was handled above, so the optional holds a value here.
      std::string text = *bindArgText(arg);
      // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because text is destroyed
      // on return.
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

// Goes by the storage class of this very value, not the declared column type, since SQLite lets
// the two differ from row to row. The text and blob pointers SQLite hands out hold only until the
// next step or finalize.
Cell cellOf(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Cell::integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return Cell::real(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      // The text is fetched before its length because sqlite3_column_text may convert the value,
      // and the byte count must be that of the converted form.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Cell::text(std::string_view(p, size_t(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer, which together with length 0 makes an
      // empty view.
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Cell::blob(std::string_view(p, size_t(sqlite3_column_bytes(stmt, i))));
    }
    default: return Cell::null();
  }
}

class SQLiteHandle : public PooledDatabaseHandle {
 public:
  SQLiteHandle(std::string uri, std::vector<std::string> pragmas, const PoolLimits& limits)
      : PooledDatabaseHandle(limits), uri_(std::move(uri)), pragmas_(std::move(pragmas)) {}

  DatabaseKind kind() const override { return DatabaseKind::SQLite; }

 private:
  // Opening a file needs no deadline.
  Result<std::unique_ptr<PooledConnection>> dial(const Context&) override;
  Result<ExecResult> run(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                         RowSink* sink) override;
  // Failures take two ways out: the Status carries an error of the sink, while rc carries the last
  // step's code for the caller to check.
  static Status readRows(sqlite3_stmt* stmt, RowSink& sink, int& rc);

  std::string uri_;
  std::vector<std::string> pragmas_;
};

Result<std::unique_ptr<PooledConnection>> SQLiteHandle::dial(const Context&) {
  sqlite3* db = nullptr;
  // The pool leases a connection to one statement at a time, so SQLite's own per-connection
  // locking is not needed (sqlite3_interrupt from another thread stays safe without it).
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(uri_.c_str(), &db, flags, nullptr);
  // Takes ownership before the result is checked, because a failed open usually still yields a
  // handle that has to be closed.
  auto conn = std::make_unique<SQLiteConnection>(db);
  if (rc != SQLITE_OK) {
    return fail(Error::plain(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  for (const std::string& pragma : pragmas_) {
    std::string sql = "PRAGMA " + pragma;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(Error::plain(strprintf("%s: %s", sql.c_str(), sqlite3_errmsg(db))));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int busyMs = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    busyMs = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  if (busyMs > 0) conn->installBusyWait(busyMs);
  return std::unique_ptr<PooledConnection>(std::move(conn));
}

Status SQLiteHandle::readRows(sqlite3_stmt* stmt, RowSink& sink, int& rc) {
  int n = sqlite3_column_count(stmt);
  std::vector<RawColumn> columns;
  for (int i = 0; i < n; ++i) columns.push_back({sqlite3_column_name(stmt, i), declaredType(stmt, i)});
  // Sent before the first step, so the sink learns the columns even when no row follows.
  if (auto st = sink.columns(columns); !st) return st;
  // One buffer serves all rows; each step overwrites the cells of the row before.
  std::vector<Cell> cells(static_cast<size_t>(n));
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < n; ++i) cells[size_t(i)] = cellOf(stmt, i);
    auto more = sink.row(cells);
    if (!more) return fail(more.error());
    if (!*more) {
      rc = SQLITE_DONE;  // enough rows: the statement is finalized without reading further
      break;
    }
  }
  return {};
}

Result<ExecResult> SQLiteHandle::run(const Context& ctx, std::string_view sql, const std::vector<Json>& args,
                                     RowSink* sink) {
  if (auto err = ctx.err()) return fail(*err);
  auto lease = pool_.acquire(ctx);
  if (!lease) return fail(lease.error());
  SQLiteConnection& conn = lease->as<SQLiteConnection>();
  sqlite3* db = conn.get();
  conn.beginStatement();
  // sqlite3_interrupt may come from any thread; once the registration is released no call is
  // running, and one that came while no statement ran has no effect on later statements.
  auto interrupt = ctx.onCancel([&conn] { conn.cancel(); });
  if (auto err = ctx.err()) return fail(*err);  // an interrupt before the first step would be lost

  ExecResult exec;
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  size_t argIndex = 0;
  bool rowsSent = false;
  // Stops cancel calls first, then prefers the context's error: a cancelled statement fails in
  // SQLite as merely interrupted, and the caller should see the actual cause.
  auto failWith = [&](Error e) -> Result<ExecResult> {
    interrupt.release();
    if (auto err = ctx.err()) return fail(*err);
    return fail(std::move(e));
  };
  while (!onlyCommentsLeft(p, end)) {
    // A cancellation that falls between two statements interrupts nothing, so the context is asked
    // again before each one.
    if (ctx.done()) return failWith(Error::plain("interrupted"));
    StatementGuard stmt;
    const char* next = nullptr;
    // Compiles only the first statement of the remaining text and sets next to where the following
    // one begins.
    if (sqlite3_prepare_v2(db, p, int(end - p), &stmt.stmt, &next) != SQLITE_OK) {
      return failWith(Error::plain(sqlite3_errmsg(db)));
    }
    p = next;
    // Text without a statement, such as a lone semicolon, prepares successfully to null.
    if (stmt.stmt == nullptr) continue;
    int wanted = sqlite3_bind_parameter_count(stmt.stmt);
    bool last = onlyCommentsLeft(p, end);
    // Catches surplus arguments as well as missing ones before the last statement runs. With
    // statements taking 2 and 1 parameters and 4 arguments given, argIndex is 2 here, and 2 + 1
    // differs from 4. Earlier statements have already run by then.
    if (last && argIndex + size_t(wanted) != args.size()) {
      return failWith(Error::plain(strprintf("sql: expected %zu arguments, got %zu", argIndex + size_t(wanted), args.size())));
    }
    for (int i = 1; i <= wanted; ++i) {
      if (argIndex >= args.size()) return failWith(Error::plain(strprintf("sql: expected more than %zu arguments", args.size())));
      if (bindArg(stmt.stmt, i, args[argIndex++]) != SQLITE_OK) return failWith(Error::plain(sqlite3_errmsg(db)));
    }
    int64_t before = sqlite3_total_changes64(db);
    int rc = SQLITE_OK;
    if (last && sink != nullptr) {
      if (auto st = readRows(stmt.stmt, *sink, rc); !st) return failWith(st.error());
      rowsSent = true;
    } else {
      // Rows are discarded, but stepping goes on until the statement has completed.
      while ((rc = sqlite3_step(stmt.stmt)) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE) return failWith(Error::plain(sqlite3_errmsg(db)));
    // sqlite3_changes64 keeps the count of the last data change, so a SELECT after a 3-row UPDATE
    // would still read 3; the unchanged total shows that it is 0. Each statement overwrites the
    // field, so the last one's count is returned.
    exec.rowsAffected = sqlite3_total_changes64(db) == before ? 0 : sqlite3_changes64(db);
  }
  interrupt.release();
  // A text of only blanks and comments runs nothing, yet the sink still gets its columns call,
  // with an empty list.
  if (sink != nullptr && !rowsSent) {
    if (auto st = sink->columns({}); !st) return fail(st.error());
  }
  exec.lastInsertId = sqlite3_last_insert_rowid(db);
  return exec;
}

}  // namespace

Result<std::unique_ptr<DatabaseHandle>> openSQLite(const std::string& uri, const PoolLimits& limits) {
  size_t q = uri.find('?');
  std::string base = uri.substr(0, q);
  std::vector<std::string> pragmas;
  std::vector<std::pair<std::string, std::string>> rest;
  if (q != std::string::npos) {
    for (auto& [k, v] : decodeQuery(std::string_view(uri).substr(q + 1))) {
      if (k == "_pragma") {
        pragmas.push_back(v);
      } else {
        rest.emplace_back(k, v);
      }
    }
  }
  if (!rest.empty()) base += "?" + encodeQuery(rest);
  return std::unique_ptr<DatabaseHandle>(std::make_unique<SQLiteHandle>(std::move(base), std::move(pragmas), limits));
}

}  // namespace quenra::db
