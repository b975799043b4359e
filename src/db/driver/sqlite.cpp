#include "db/driver/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/format.h"
#include "core/utf8.h"
#include "db/driver/conn_string.h"
#include "db/driver/pooled_handle.h"
#include "db/driver/value.h"

namespace quenra::db {
namespace {

using config::DatabaseKind;

// How much of a statement an error message quotes.
constexpr size_t kQuotedStatementBytes = 120;

class SQLiteConnection : public PooledConnection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  ~SQLiteConnection() override { sqlite3_close_v2(db_); }
  sqlite3* get() const { return db_; }

  // Replaces SQLite's own busy wait, which sqlite3_interrupt does not end, by one of the same
  // length that also ends when the statement's context does.
  void installBusyWait(int timeoutMs) {
    busyTimeoutMs_ = timeoutMs;
    sqlite3_busy_handler(db_, &SQLiteConnection::onBusy, this);
  }
  void beginStatement() { canceled_.store(false); }
  void cancel() {
    canceled_.store(true);
    sqlite3_interrupt(db_);
  }

 private:
  static int onBusy(void* self, int count) {
    auto* conn = static_cast<SQLiteConnection*>(self);
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kSteps = int(sizeof kDelaysMs / sizeof kDelaysMs[0]);
    int waited = 0;
    for (int i = 0; i < count; ++i) waited += kDelaysMs[std::min(i, kSteps - 1)];
    int delay = kDelaysMs[std::min(count, kSteps - 1)];
    if (conn->canceled_.load() || waited >= conn->busyTimeoutMs_) return 0;
    sqlite3_sleep(std::min(delay, conn->busyTimeoutMs_ - waited));
    return conn->canceled_.load() ? 0 : 1;
  }

  sqlite3* db_;
  int busyTimeoutMs_ = 0;
  std::atomic<bool> canceled_{false};
};

// Finalizes a prepared statement on every way out.
struct StatementGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

// The declared type upper-cased without its size ("DECIMAL(10,2)" is a DECIMAL); "" for expressions.
std::string declaredType(sqlite3_stmt* stmt, int column) {
  const char* decl = sqlite3_column_decltype(stmt, column);
  if (decl == nullptr) return "";
  std::string_view d = decl;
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
      p = end - p >= 2 ? p + 2 : end;
    } else {
      return false;
    }
  }
  return true;
}

int bindArg(sqlite3_stmt* stmt, int index, const Json& arg) {
  switch (arg.type()) {
    case Json::value_t::null: return sqlite3_bind_null(stmt, index);
    case Json::value_t::boolean: return sqlite3_bind_int64(stmt, index, arg.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer: return sqlite3_bind_int64(stmt, index, arg.get<int64_t>());
    case Json::value_t::number_float: return sqlite3_bind_double(stmt, index, arg.get<double>());
    default: {
      std::string text = *bindArgText(arg);
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

Cell cellOf(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Cell::integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return Cell::real(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Cell::text(std::string_view(p, size_t(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Cell::blob(std::string_view(p, size_t(sqlite3_column_bytes(stmt, i))));
    }
    default: return Cell::null();
  }
}

class SQLiteHandle : public PooledDatabaseHandle {
 public:
  SQLiteHandle(std::string uri, std::vector<std::string> pragmas, const PoolLimits& limits, bool inMemory)
      : PooledDatabaseHandle(limits), uri_(std::move(uri)), pragmas_(std::move(pragmas)), inMemory_(inMemory) {}

  DatabaseKind kind() const override { return DatabaseKind::SQLite; }

 private:
  // Opening a file needs no deadline.
  Result<std::unique_ptr<PooledConnection>> dial(const Context&) override;
  Result<ExecResult> run(ConnectionPool::Lease& lease, const Context& ctx, std::string_view sql,
                         const std::vector<Json>& args, RowSink* sink, const StatementTraits& traits,
                         bool& sessionChanged) override;
  // Attached databases, pragmas and temporary objects go with the connection: it is closed, and
  // the next statement opens a new one. An in-memory database lives in its connection and keeps it.
  void restore(ConnectionPool::Lease& lease) override {
    if (!inMemory_) lease.discard();
  }
  static Status readRows(sqlite3_stmt* stmt, RowSink& sink, bool cancellable, int& rc);

  std::string uri_;
  std::vector<std::string> pragmas_;
  // The database lives in its one connection: closing that to reset the session would lose it.
  bool inMemory_;
};

Result<std::unique_ptr<PooledConnection>> SQLiteHandle::dial(const Context&) {
  sqlite3* db = nullptr;
  // The pool leases a connection to one statement at a time, so SQLite's own per-connection
  // locking is not needed (sqlite3_interrupt from another thread stays safe without it).
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(uri_.c_str(), &db, flags, nullptr);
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

// Hands the rows to the sink until it has enough; the rest of a statement that may not be cut
// short is stepped through to its end.
Status SQLiteHandle::readRows(sqlite3_stmt* stmt, RowSink& sink, bool cancellable, int& rc) {
  int n = sqlite3_column_count(stmt);
  std::vector<RawColumn> columns;
  for (int i = 0; i < n; ++i) columns.push_back({sqlite3_column_name(stmt, i), declaredType(stmt, i)});
  if (auto st = sink.columns(columns); !st) return st;
  std::vector<Cell> cells(static_cast<size_t>(n));
  bool enough = false;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (enough) continue;
    for (int i = 0; i < n; ++i) cells[size_t(i)] = cellOf(stmt, i);
    auto more = sink.row(cells);
    if (!more) return fail(more.error());
    enough = !*more;
    if (enough && cancellable) {
      rc = SQLITE_DONE;  // the statement is finalized without reading further
      break;
    }
  }
  return {};
}

// The first statement of the text prepared; any text after it other than blanks and comments is
// refused, since SQLite would leave it unread (or, in a loop over the tail, run it unasked).
Result<sqlite3_stmt*> prepareOne(sqlite3* db, std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (true) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db, p, int(end - p), &stmt, &next) != SQLITE_OK) return fail(Error::plain(sqlite3_errmsg(db)));
    if (stmt != nullptr) {
      if (!onlyCommentsLeft(next, end)) {
        sqlite3_finalize(stmt);
        std::string_view first = trimSpace(std::string_view(p, size_t(next - p)));
        first = first.substr(0, utf8::headCut(first, kQuotedStatementBytes));
        return fail(Error::plain(
            strprintf("sql: only one statement can run at a time; found more after %s", quote(first).c_str())));
      }
      return stmt;
    }
    if (next == nullptr || next <= p || onlyCommentsLeft(next, end)) return static_cast<sqlite3_stmt*>(nullptr);
    p = next;
  }
}

Result<ExecResult> SQLiteHandle::run(ConnectionPool::Lease& lease, const Context& ctx, std::string_view sql,
                                     const std::vector<Json>& args, RowSink* sink, const StatementTraits& traits,
                                     bool& sessionChanged) {
  if (sql.find('\0') != std::string_view::npos) return fail(Error::plain(std::string(kNulInStatementMessage)));
  SQLiteConnection& conn = lease.as<SQLiteConnection>();
  sqlite3* db = conn.get();
  conn.beginStatement();
  // sqlite3_interrupt may come from any thread; once the registration is released no call is
  // running, and one that came while no statement ran has no effect on later statements.
  auto interrupt = ctx.onCancel([&conn] { conn.cancel(); });
  if (auto err = ctx.err()) return fail(*err);  // an interrupt before the first step would be lost

  auto outcome = [&]() -> Result<ExecResult> {
    auto prepared = prepareOne(db, sql);
    if (!prepared) return fail(prepared.error());
    StatementGuard stmt{*prepared};
    ExecResult exec;
    if (stmt.stmt == nullptr) {  // only comments
      if (sink != nullptr) {
        if (auto st = sink->columns({}); !st) return fail(st.error());
      }
      return exec;
    }
    const int wanted = sqlite3_bind_parameter_count(stmt.stmt);
    if (size_t(wanted) != args.size()) {
      return fail(Error::plain(strprintf("sql: expected %d arguments, got %zu", wanted, args.size())));
    }
    for (int i = 1; i <= wanted; ++i) {
      if (bindArg(stmt.stmt, i, args[size_t(i - 1)]) != SQLITE_OK) return fail(Error::plain(sqlite3_errmsg(db)));
    }
    const int64_t before = sqlite3_total_changes64(db);
    int rc = SQLITE_OK;
    if (sink != nullptr) {
      if (auto st = readRows(stmt.stmt, *sink, traits.cancellable, rc); !st) return fail(st.error());
    } else {
      while ((rc = sqlite3_step(stmt.stmt)) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE) return fail(Error::plain(sqlite3_errmsg(db)));
    exec.rowsAffected = sqlite3_total_changes64(db) == before ? 0 : sqlite3_changes64(db);
    exec.lastInsertId = sqlite3_last_insert_rowid(db);
    return exec;
  }();
  interrupt.release();

  // A transaction still open could never be committed by a later statement: it is rolled back now.
  sessionChanged = traits.changesSession;
  if (!sqlite3_get_autocommit(db)) {
    if (sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK && !inMemory_) lease.discard();
    if (outcome) outcome = fail(Error::plain(std::string(kTransactionLeftOpenMessage)));
  }
  if (!outcome) {
    if (auto err = ctx.err()) return fail(*err);
  }
  return outcome;
}

}  // namespace

Result<std::unique_ptr<DatabaseHandle>> openSQLite(const std::string& uri, const PoolLimits& limits, bool inMemory) {
  // _pragma parameters are taken out and run as statements; every other parameter stays exactly
  // as written, for SQLite to read.
  SQLiteURI parts = splitSQLiteURI(uri);
  std::vector<std::string> pragmas;
  std::string kept;
  std::string_view query = parts.query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = part.find('=');
    if (percentDecode(part.substr(0, eq)) == "_pragma") {
      if (eq != std::string_view::npos) pragmas.push_back(percentDecode(part.substr(eq + 1)));
    } else if (!part.empty()) {
      kept += (kept.empty() ? "" : "&") + std::string(part);
    }
  }
  std::string base = std::string(parts.base) + (kept.empty() ? "" : "?" + kept) + std::string(parts.fragment);
  return std::unique_ptr<DatabaseHandle>(
      std::make_unique<SQLiteHandle>(std::move(base), std::move(pragmas), limits, inMemory));
}

}  // namespace quenra::db
