#pragma once

// The advisor's session store in a SQLite file: one shared connection in WAL mode, per-session
// try-locks in process, and a background task that expires idle sessions.

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "advisor/session_store.h"

struct sqlite3;

namespace quenra::advisor {

// Half the idle time-to-live, kept within 30 seconds to 5 minutes; 5 minutes for 0 or less.
std::chrono::milliseconds cleanupInterval(SessionClock::duration idleTTL);

// The URI file name that opens exactly the file at path: every byte other than letters, digits,
// "-._~" and "/" is percent-encoded, so that "?", "#" and "%" can neither start URI parameters nor
// name another file; an absolute path gets an empty authority ("file:///...") and a relative path
// that starts with ":" a leading "./", so that ":memory:" is a file too.
std::string sqliteFileURI(std::string_view path);

// Collaborators of the store that callers may replace; each defaults to the real one.
struct SessionStoreOptions {
  // The current time, for touch, close and the expiry cutoff.
  std::function<SessionClock::time_point()> now;
  // How often the expiry task runs; cleanupInterval(idleTTL) when absent.
  std::optional<std::chrono::milliseconds> expiryInterval;
  // Where the expiry task's diagnostic lines go; standard error when absent.
  std::function<void(std::string_view)> log;
};

class SQLiteSessionStore final : public SessionStore {
 public:
  ~SQLiteSessionStore() override;
  SQLiteSessionStore(const SQLiteSessionStore&) = delete;
  SQLiteSessionStore& operator=(const SQLiteSessionStore&) = delete;

  Status create(const Context& ctx, const AdvisorSession& session) override;
  Result<AdvisorSession> get(const Context& ctx, const std::string& id) override;
  Status update(const Context& ctx, const AdvisorSession& session) override;
  Status touch(const Context& ctx, const std::string& id) override;
  Status close(const Context& ctx, const std::string& id, const std::string& reason) override;
  Result<std::vector<AdvisorSessionSummary>> list(const Context& ctx) override;
  ExpiryOutcome cleanExpired(const Context& ctx, SessionClock::duration ttl) override;
  Result<SessionLock> tryLock(const std::string& id) override;
  Status shutdown() override;

 private:
  friend Result<std::shared_ptr<SQLiteSessionStore>> newSQLiteSessionStore(const std::string&,
                                                                           SessionClock::duration,
                                                                           SessionStoreOptions);
  // The sessions whose lock is held, each with the token of its holder, so that a late release
  // never frees a lock that someone else took since. Shared with the release functions, which may
  // outlive the store. Only held locks have entries, so the table stays as small as the work in
  // progress.
  struct LockTable {
    std::mutex mu;
    std::unordered_map<std::string, uint64_t> held;
    uint64_t lastToken = 0;
  };

  SQLiteSessionStore(sqlite3* db, SessionClock::duration idleTTL, SessionStoreOptions options);
  Status startExpiryTask();
  void runExpiryTask();
  // The reason the database cannot be used now (cancelled call, store shut down); dbMu_ held.
  std::optional<Error> unusable(const Context& ctx) const;
  Result<std::vector<std::string>> expiredCandidates(const Context& ctx, const std::string& cutoff);
  Result<bool> expireOne(const Context& ctx, const std::string& id, const std::string& cutoff);
  void forgetLock(const std::string& id);

  // Serialises every use of the connection, so that its error text and change count belong to the
  // statement just run; null after shutdown.
  mutable std::mutex dbMu_;
  sqlite3* db_ = nullptr;

  const SessionClock::duration idleTTL_;
  SessionStoreOptions options_;

  std::shared_ptr<LockTable> locks_ = std::make_shared<LockTable>();

  Context stopExpiry_;
  std::thread expiryTask_;
  std::once_flag shutdownOnce_;
};

// Opens (creating when missing) the session database at path, a leading "~" expanded: the parent
// directory is made with mode 0700 and the file ends with mode 0600, both also when they existed.
// Starts the expiry task with the idle time-to-live.
Result<std::shared_ptr<SQLiteSessionStore>> newSQLiteSessionStore(const std::string& path,
                                                                  SessionClock::duration idleTTL,
                                                                  SessionStoreOptions options = {});

}  // namespace quenra::advisor
