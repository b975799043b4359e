/*
 * Keeps advisor sessions in one SQLite table and runs a thread that marks idle ones as expired.
 * newSQLiteSessionStore prepares the directory, connection and table, then starts the thread. The
 * session operations share one connection under dbMu_ and first ask unusable whether they may run.
 * Session locks are separate: they live in memory under their own mutex and are not seen by other
 * processes. An expiry pass uses both, taking a session's lock before it changes the row, and
 * shutdown ends the thread before it closes the connection.
 */
#include "advisor/sqlite_session_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "platform/atomic_file.h"
#include "platform/path.h"

namespace quenra::advisor {

namespace {

// The primary key is what makes a duplicate id fail. Times are text in the formatSessionTime form,
// which the ordering and the comparisons in the statements below depend on.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS advisor_sessions (\n"
    "\t\tid           TEXT PRIMARY KEY,\n"
    "\t\ttask         TEXT NOT NULL,\n"
    "\t\tmessages     TEXT NOT NULL DEFAULT '[]',\n"
    "\t\tturn         INTEGER NOT NULL DEFAULT 0,\n"
    "\t\tstate        TEXT NOT NULL DEFAULT 'active',\n"
    "\t\tclose_reason TEXT NOT NULL DEFAULT '',\n"
    "\t\tcreated_at   TEXT NOT NULL,\n"
    "\t\tlast_used_at TEXT NOT NULL\n"
    "\t)";
constexpr const char* kWALMode = "PRAGMA journal_mode=WAL";
constexpr const char* kInsert =
    "INSERT INTO advisor_sessions (id, task, messages, turn, state, created_at, last_used_at)\n"
    "\t\t VALUES (?, ?, ?, ?, ?, ?, ?)";
// Does not filter on state, so that get can tell an unknown id from a closed or expired session.
constexpr const char* kSelect =
    "SELECT id, task, messages, turn, state, created_at, last_used_at\n"
    "\t\t FROM advisor_sessions WHERE id = ?";
// The state condition keeps a late update from changing a closed or expired session; such a call
// changes 0 rows, which update reports as an error.
constexpr const char* kUpdate =
    "UPDATE advisor_sessions SET messages=?, turn=?, last_used_at=?\n"
    "\t\t WHERE id=? AND state='active'";
constexpr const char* kTouch =
    "UPDATE advisor_sessions SET last_used_at=?\n"
    "\t\t WHERE id=? AND state='active'";
constexpr const char* kClose =
    "UPDATE advisor_sessions SET state=?, close_reason=?, last_used_at=?\n"
    "\t\t WHERE id=? AND state='active'";
constexpr const char* kCloseLookup = "SELECT state FROM advisor_sessions WHERE id=?";
constexpr const char* kList =
    "SELECT id, task, turn, created_at, last_used_at\n"
    "\t\t FROM advisor_sessions\n"
    "\t\t WHERE state='active'\n"
    "\t\t ORDER BY last_used_at DESC";
constexpr const char* kExpiredSelect = "SELECT id FROM advisor_sessions WHERE state='active' AND last_used_at < ?";
// Repeats the conditions of kExpiredSelect, because the session may have been used or closed since
// that query ran.
constexpr const char* kExpire =
    "UPDATE advisor_sessions SET state='expired'\n"
    "\t\t\t WHERE id=? AND state='active' AND last_used_at < ?";

// How long a statement waits for another process's write lock on the same file before failing.
constexpr int kBusyTimeoutMillis = 5000;

Error notFound(const std::string& message) { return Error::kinded(ErrorKind::NotFound, message); }

// SQLite keeps only the message of the latest call on the connection, so this must run before the
// next call on db.
Error databaseError(std::string_view prefix, sqlite3* db) {
  return Error::wrapf(prefix, Error::plain(sqlite3_errmsg(db)));
}

// One prepared statement, finalised on every way out. Binding failures are remembered and reported
// by the first step.
class Statement {
 public:
  // After a failed prepare, rc_ makes bind and step do nothing but keep the error, so a caller may
  // test the result of step alone. The null stmt_ is harmless to finalise.
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK; }

  Statement& bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text. Callers bind temporaries, such as a formatted
    // time, that are gone before step runs.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  Statement& bind(int index, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code (a binding failure included).
  int step() {
    // SQLITE_ROW and SQLITE_DONE are results of an earlier step, not failures, so they do not stop
    // the next one.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }

  // The type must be asked before text() or integer() reads the column, since a conversion leaves
  // the reported type undefined. This is why callers run scanError first.
  bool isText(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }
  bool isInteger(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }
  std::string text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after sqlite3_column_text, so that the size is that of the UTF-8 form just returned;
    // it also keeps text with embedded NULs whole.
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(data, static_cast<size_t>(size)) : std::string();
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

  // The error of the last call, binding failures included.
  Error error(std::string_view prefix) const {
    // These codes can come from a bind call; they are described from the code kept in rc_ instead
    // of the connection's message.
    if (rc_ == SQLITE_RANGE || rc_ == SQLITE_TOOBIG || rc_ == SQLITE_NOMEM) {
      return Error::wrapf(prefix, Error::plain(sqlite3_errstr(rc_)));
    }
    return databaseError(prefix, db_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs a statement that returns nothing the caller needs (rows are stepped over).
std::optional<Error> execute(sqlite3* db, const char* sql, std::string_view prefix) {
  Statement st(db, sql);
  if (!st.prepared()) return st.error(prefix);
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return st.error(prefix);
  }
}

// SQLite can hold a value of another type than the column declares, and reading it would convert
// it silently. Columns count from 0; a negative integerColumn skips the integer check.
std::optional<Error> scanError(const Statement& st, std::initializer_list<int> textColumns, int integerColumn) {
  for (int column : textColumns) {
    if (!st.isText(column)) return Error::plain(strprintf("column %d holds no text", column));
  }
  if (integerColumn >= 0 && !st.isInteger(integerColumn)) {
    return Error::plain(strprintf("column %d holds no integer", integerColumn));
  }
  return std::nullopt;
}

// Reads the two stored times into the record.
template <class Record>
Status parseTimes(Record& out, const std::string& createdAt, const std::string& lastUsedAt) {
  auto created = parseSessionTime(createdAt);
  if (!created) return fail(Error::wrapf("parse created_at", created.error()));
  auto lastUsed = parseSessionTime(lastUsedAt);
  if (!lastUsed) return fail(Error::wrapf("parse last_used_at", lastUsed.error()));
  // Written only once both times have parsed, so a failure leaves the record unchanged.
  out.createdAt = *created;
  out.lastUsedAt = *lastUsed;
  return {};
}

// The time before which an active session counts as idle; saturated at both ends of the clock.
SessionClock::time_point expiryCutoff(SessionClock::time_point now, SessionClock::duration ttl) {
  auto sinceEpoch = now.time_since_epoch();
  // A ttl reaching back before 1970 gives the epoch itself; a saturated ttl from
  // idleTTLFromMinutes ends here, and no session used since 1970 is older than that.
  if (ttl > sinceEpoch) return SessionClock::time_point{};
  // A negative ttl puts the cutoff in the future. The test adds ttl to the maximum, which cannot
  // overflow, instead of trying the subtraction that could.
  if (ttl < SessionClock::duration::zero() && sinceEpoch > SessionClock::duration::max() + ttl) {
    return SessionClock::time_point::max();
  }
  return now - ttl;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// Half the idle time, held between 30 seconds and 5 minutes: 4 minutes gives 2 minutes, 20 seconds
// gives 30 seconds, an hour gives 5 minutes. Zero or less gives the longest interval.
std::chrono::milliseconds cleanupInterval(SessionClock::duration idleTTL) {
  using namespace std::chrono;
  constexpr milliseconds shortest = seconds(30);
  constexpr milliseconds longest = minutes(5);
  if (idleTTL <= SessionClock::duration::zero()) return longest;
  auto half = duration_cast<milliseconds>(idleTTL / 2);
  return std::clamp(half, shortest, longest);
}

std::string sqliteFileURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  // A relative ":memory:" would name the in-memory database instead of a file.
  if (path.starts_with(':')) uri += "./";
  // The bytes are taken as unsigned because a negative value from a non-ASCII byte would index
  // outside kHex.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

Result<std::shared_ptr<SQLiteSessionStore>> newSQLiteSessionStore(const std::string& path,
                                                                  SessionClock::duration idleTTL,
                                                                  SessionStoreOptions options) {
  // SQLite takes an empty file name as a temporary database that vanishes on close, so sessions
  // would be lost without an error.
  if (path.empty()) return fail(Error::plain("open advisor db: the path is empty"));
  if (hasNul(path)) return fail(Error::plain("open advisor db: the path contains a NUL byte"));
  std::string file = platform::expandTilde(path);
  std::string dir = platform::dirName(file);
  if (auto err = platform::createDirectories(dir, 0700)) {
    return fail(Error::wrapf("create advisor db dir", Error::plain(err->text)));
  }
  // Applied whether or not the directory existed before, so an existing one becomes owner-only
  // too.
  if (auto err = platform::setPermissionBits(dir, 0700)) {
    return fail(Error::wrapf("chmod advisor db dir", Error::plain(err->text)));
  }

  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI is needed for the "file:" form to be read as a URI and not as a plain file
  // name.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(sqliteFileURI(file).c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open normally still returns a handle, which carries the message and must be closed.
    // It is null only when SQLite had no memory for it.
    Error err = db ? databaseError("open advisor db", db)
                   : Error::wrapf("open advisor db", Error::plain(sqlite3_errstr(SQLITE_NOMEM)));
    sqlite3_close(db);
    return fail(err);
  }
  // Until the store takes over db, a failure has to close the connection here.
  auto closeWith = [db](Error err) {
    sqlite3_close(db);
    return fail(std::move(err));
  };
  // Set before the first statements, since these may already meet another process's lock.
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  if (auto err = execute(db, kWALMode, "set WAL mode")) return closeWith(*err);
  if (auto err = execute(db, kCreateTable, "create advisor_sessions table")) return closeWith(*err);
  if (auto err = platform::setPermissionBits(file, 0600)) {
    return closeWith(Error::wrapf("chmod advisor db", Error::plain(err->text)));
  }

  std::shared_ptr<SQLiteSessionStore> store(new SQLiteSessionStore(db, idleTTL, std::move(options)));
  if (auto started = store->startExpiryTask(); !started) return fail(started.error());
  return store;
}

SQLiteSessionStore::SQLiteSessionStore(sqlite3* db, SessionClock::duration idleTTL, SessionStoreOptions options)
    : db_(db), idleTTL_(idleTTL), options_(std::move(options)), stopExpiry_(Context::background().withCancel()) {
  if (!options_.now) options_.now = [] { return SessionClock::now(); };
  if (!options_.log) options_.log = [](std::string_view line) { logLine(line); };
  // A zero or negative interval is replaced as well, as it would leave no pause between expiry
  // passes.
  if (!options_.expiryInterval || *options_.expiryInterval <= std::chrono::milliseconds::zero()) {
    options_.expiryInterval = cleanupInterval(idleTTL_);
  }
}

// Also joins the expiry thread, because destroying a std::thread that is still joinable ends the
// program.
SQLiteSessionStore::~SQLiteSessionStore() { (void)shutdown(); }

// Runs after the constructor has finished, so the thread finds the option defaults in place. If no
// thread can be created, the store is shut down, which closes the connection.
Status SQLiteSessionStore::startExpiryTask() {
  try {
    expiryTask_ = std::thread([this] { runExpiryTask(); });
  } catch (const std::system_error& e) {
    std::string reason = e.what();
    (void)shutdown();
    return fail(Error::plain("start advisor cleanup: " + reason));
  }
  return {};
}

void SQLiteSessionStore::runExpiryTask() {
  // Waits before working, so the first pass comes one interval after the start. Cancelling
  // stopExpiry_ ends the wait and the loop; a pass already running is finished first.
  while (!stopExpiry_.waitFor(*options_.expiryInterval)) {
    ExpiryOutcome outcome = cleanExpired(Context::background(), idleTTL_);
    if (outcome.error) options_.log("quenra: advisor cleanup failed: " + outcome.error->text());
    // Checked even after an error, since a pass that stopped early may have expired some sessions.
    if (outcome.expired > 0) {
      options_.log(strprintf("quenra: advisor cleanup expired %lld %s", static_cast<long long>(outcome.expired),
                             std::string(pluralize(outcome.expired, "session", "sessions")).c_str()));
    }
  }
}

// The caller must hold dbMu_, because shutdown clears db_ under that mutex.
std::optional<Error> SQLiteSessionStore::unusable(const Context& ctx) const {
  if (auto err = ctx.err()) return err;
  if (db_ == nullptr) return Error::plain("the session store is shut down");
  return std::nullopt;
}

Status SQLiteSessionStore::create(const Context& ctx, const AdvisorSession& session) {
  constexpr std::string_view prefix = "advisor create";
  std::lock_guard lock(dbMu_);
  if (auto err = unusable(ctx)) return fail(Error::wrapf(prefix, *err));
  // Declared after the lock, so the statement is finalised while dbMu_ is still held. The other
  // operations keep the same order.
  Statement st(db_, kInsert);
  st.bind(1, session.id)
      .bind(2, session.task)
      .bind(3, session.messages)
      .bind(4, session.turn)
      .bind(5, session.state)
      .bind(6, formatSessionTime(session.createdAt))
      .bind(7, formatSessionTime(session.lastUsedAt));
  // Failures to prepare or bind surface here too, as does a duplicate id.
  if (st.step() != SQLITE_DONE) return fail(st.error(prefix));
  return {};
}

Result<AdvisorSession> SQLiteSessionStore::get(const Context& ctx, const std::string& id) {
  constexpr std::string_view prefix = "advisor get";
  std::lock_guard lock(dbMu_);
  if (auto err = unusable(ctx)) return fail(Error::wrapf(prefix, *err));
  Statement st(db_, kSelect);
  int rc = st.bind(1, id).step();
  if (rc == SQLITE_DONE) return fail(notFound(strprintf("session '%s' not found", id.c_str())));
  if (rc != SQLITE_ROW) return fail(st.error(prefix));
  if (auto err = scanError(st, {0, 1, 2, 4, 5, 6}, 3)) return fail(Error::wrapf(prefix, *err));
  AdvisorSession session{st.text(0), st.text(1), st.text(2), st.integer(3), st.text(4), {}, {}};
  // The row exists, so the message can name the state that rules the session out.
  if (session.state != kSessionActive) {
    return fail(notFound(strprintf("session '%s' is %s", id.c_str(), session.state.c_str())));
  }
  if (auto parsed = parseTimes(session, st.text(5), st.text(6)); !parsed) return fail(parsed.error());
  return session;
}

Status SQLiteSessionStore::update(const Context& ctx, const AdvisorSession& session) {
  constexpr std::string_view prefix = "advisor update";
  std::lock_guard lock(dbMu_);
  if (auto err = unusable(ctx)) return fail(Error::wrapf(prefix, *err));
  Statement st(db_, kUpdate);
  st.bind(1, session.messages).bind(2, session.turn).bind(3, formatSessionTime(session.lastUsedAt)).bind(4, session.id);
  if (st.step() != SQLITE_DONE) return fail(st.error(prefix));
  // Read under the same lock as the step, since any other write on the connection would replace
  // the count.
  if (sqlite3_changes(db_) == 0) return fail(notFound(strprintf("session '%s' is not active", session.id.c_str())));
  return {};
}

Status SQLiteSessionStore::touch(const Context& ctx, const std::string& id) {
  constexpr std::string_view prefix = "advisor touch";
  std::string now = formatSessionTime(options_.now());
  std::lock_guard lock(dbMu_);
  if (auto err = unusable(ctx)) return fail(Error::wrapf(prefix, *err));
  Statement st(db_, kTouch);
  if (st.bind(1, now).bind(2, id).step() != SQLITE_DONE) return fail(st.error(prefix));
  // SQLite counts a matched row even if its value stays the same, so a second touch within one
  // second still succeeds.
  if (sqlite3_changes(db_) == 0) return fail(notFound(strprintf("session '%s' is not active", id.c_str())));
  return {};
}

Status SQLiteSessionStore::close(const Context& ctx, const std::string& id, const std::string& reason) {
  std::string now = formatSessionTime(options_.now());
  {
    std::lock_guard lock(dbMu_);
    if (auto err = unusable(ctx)) return fail(Error::wrapf("advisor close", *err));
    Statement st(db_, kClose);
    st.bind(1, kSessionClosed).bind(2, reason).bind(3, now).bind(4, id);
    if (st.step() != SQLITE_DONE) return fail(st.error("advisor close"));
    if (sqlite3_changes(db_) == 0) {
      // Not active: closed or expired before (success, nothing changes) or never stored.
      Statement lookup(db_, kCloseLookup);
      int rc = lookup.bind(1, id).step();
      if (rc == SQLITE_DONE) return fail(notFound(strprintf("session '%s' not found", id.c_str())));
      if (rc != SQLITE_ROW) return fail(lookup.error("advisor close lookup"));
      return {};
    }
  }
  // Reached after dbMu_ is released. No method holds dbMu_ and the lock table's mutex together, so
  // the two cannot deadlock.
  forgetLock(id);
  return {};
}

Result<std::vector<AdvisorSessionSummary>> SQLiteSessionStore::list(const Context& ctx) {
  std::lock_guard lock(dbMu_);
  if (auto err = unusable(ctx)) return fail(Error::wrapf("advisor list", *err));
  Statement st(db_, kList);
  if (!st.prepared()) return fail(st.error("advisor list"));
  std::vector<AdvisorSessionSummary> sessions;
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) break;
    // The prefix tells a failure before the first row from one partway through.
    if (rc != SQLITE_ROW) return fail(st.error(sessions.empty() ? "advisor list" : "advisor list rows"));
    // One unreadable row fails the whole listing; no partial list is returned.
    if (auto err = scanError(st, {0, 1, 3, 4}, 2)) return fail(Error::wrapf("advisor list scan", *err));
    AdvisorSessionSummary summary{st.text(0), st.text(1), st.integer(2), {}, {}};
    if (auto parsed = parseTimes(summary, st.text(3), st.text(4)); !parsed) return fail(parsed.error());
    sessions.push_back(std::move(summary));
  }
  return sessions;
}

// Gathers the ids first and lets go of dbMu_, so other calls can run between the single updates
// that follow.
Result<std::vector<std::string>> SQLiteSessionStore::expiredCandidates(const Context& ctx, const std::string& cutoff) {
  std::lock_guard lock(dbMu_);
  if (auto err = unusable(ctx)) return fail(Error::wrapf("advisor clean expired query", *err));
  Statement st(db_, kExpiredSelect);
  st.bind(1, cutoff);
  std::vector<std::string> ids;
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) return ids;
    if (rc != SQLITE_ROW) return fail(st.error("advisor clean expired query"));
    if (auto err = scanError(st, {0}, -1)) return fail(Error::wrapf("advisor clean expired scan", *err));
    ids.push_back(st.text(0));
  }
}

Result<bool> SQLiteSessionStore::expireOne(const Context& ctx, const std::string& id, const std::string& cutoff) {
  constexpr std::string_view prefix = "advisor clean expired update";
  std::lock_guard lock(dbMu_);
  if (auto err = unusable(ctx)) return fail(Error::wrapf(prefix, *err));
  Statement st(db_, kExpire);
  if (st.bind(1, id).bind(2, cutoff).step() != SQLITE_DONE) return fail(st.error(prefix));
  // False is no error: the session was used or closed after the query picked it.
  return sqlite3_changes(db_) > 0;
}

ExpiryOutcome SQLiteSessionStore::cleanExpired(const Context& ctx, SessionClock::duration ttl) {
  // One cutoff serves the query and the updates. At 12:00:00 with a ttl of 30 minutes it is
  // 11:30:00: a session last used at 11:29:59 expires, one used at 11:30:00 stays.
  std::string cutoff = formatSessionTime(expiryCutoff(options_.now(), ttl));
  ExpiryOutcome outcome;
  auto ids = expiredCandidates(ctx, cutoff);
  if (!ids) {
    outcome.error = ids.error();
    return outcome;
  }
  for (const std::string& id : *ids) {
    auto lock = tryLock(id);
    if (!lock) continue;  // in use right now: a later pass looks again
    auto expired = expireOne(ctx, id, cutoff);
    lock->release();  // which also takes the session out of the lock table
    if (!expired) {
      outcome.error = expired.error();
      // Sessions expired before the failure stay counted.
      return outcome;
    }
    if (*expired) ++outcome.expired;
  }
  return outcome;
}

// The lock is an entry in a table, not a held mutex, so it can last across calls and be released
// from another thread.
Result<SessionLock> SQLiteSessionStore::tryLock(const std::string& id) {
  uint64_t token = 0;
  {
    std::lock_guard lock(locks_->mu);
    auto [slot, inserted] = locks_->held.try_emplace(id, 0);
    if (!inserted) {
      return fail(
          Error::kinded(ErrorKind::Validation, strprintf("session '%s' is busy, try again shortly", id.c_str())));
    }
    // The token tells successive holders of one id apart. If forgetLock drops token 1 and a new
    // caller gets token 2, the first holder's release finds 2 and leaves the entry alone.
    token = slot->second = ++locks_->lastToken;
  }
  // Captures the table and not the store, so a release may come after the store is gone.
  return SessionLock([table = locks_, id, token] {
    std::lock_guard lock(table->mu);
    auto it = table->held.find(id);
    if (it != table->held.end() && it->second == token) table->held.erase(it);
  });
}

void SQLiteSessionStore::forgetLock(const std::string& id) {
  std::lock_guard lock(locks_->mu);
  locks_->held.erase(id);
}

Status SQLiteSessionStore::shutdown() {
  Status result;
  // Calls that arrive meanwhile wait for the first to finish, then return their own untouched
  // result.
  std::call_once(shutdownOnce_, [&] {
    // The thread is joined before dbMu_ is taken, because a running pass needs that mutex to
    // finish.
    stopExpiry_.cancel();
    if (expiryTask_.joinable()) expiryTask_.join();
    {
      std::lock_guard lock(locks_->mu);
      locks_->held.clear();
    }
    std::lock_guard lock(dbMu_);
    // SQLite refuses to close while statements are open; the operations finalise theirs before
    // they release dbMu_. The null db_ then makes later calls fail in unusable.
    if (sqlite3_close(db_) != SQLITE_OK) result = fail(Error::plain(sqlite3_errmsg(db_)));
    else db_ = nullptr;
  });
  return result;
}

}  // namespace quenra::advisor
