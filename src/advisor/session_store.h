#pragma once

// Advisor sessions outlive a single tool call: their conversation, turn count and state are kept in
// a store, and one session is used by one call at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quenra::advisor {

using SessionClock = std::chrono::system_clock;

inline constexpr std::string_view kSessionActive = "active";
inline constexpr std::string_view kSessionClosed = "closed";
inline constexpr std::string_view kSessionExpired = "expired";

struct AdvisorSession {
  std::string id;
  std::string task;
  // The bounded conversation history as JSON text: an array of messages in the conversation
  // model's storage form, without system messages. The store keeps it as it is given; the advisor
  // encodes and decodes it.
  std::string messages;
  int64_t turn = 0;
  std::string state;
  SessionClock::time_point createdAt;
  SessionClock::time_point lastUsedAt;
};

// One entry of a listing.
struct AdvisorSessionSummary {
  std::string id;
  std::string task;
  int64_t turn = 0;
  SessionClock::time_point createdAt;
  SessionClock::time_point lastUsedAt;
};

// What one expiry pass did: the sessions it expired, and the error that stopped it early, if any.
struct ExpiryOutcome {
  int64_t expired = 0;
  std::optional<Error> error;
};

// A held session lock. Releasing is idempotent and happens at the latest on destruction; it needs
// neither the store nor the thread that took the lock.
class SessionLock {
 public:
  SessionLock() = default;
  explicit SessionLock(std::function<void()> release) : release_(std::move(release)) {}
  SessionLock(SessionLock&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  SessionLock& operator=(SessionLock&& other) noexcept {
    if (this != &other) {
      release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock() { release(); }

  void release() {
    if (auto fn = std::exchange(release_, nullptr)) fn();
  }

 private:
  std::function<void()> release_;
};

// Every operation is safe to call from many threads at once. Missing or non-active sessions are
// Not-found errors, a busy session a Validation error; database failures are plain errors that
// wrap the cause.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Inserts a new session; a duplicate id is an error.
  virtual Status create(const Context& ctx, const AdvisorSession& session) = 0;
  // The active session with this id.
  virtual Result<AdvisorSession> get(const Context& ctx, const std::string& id) = 0;
  // Stores messages, turn and lastUsedAt of the session, if it is active.
  virtual Status update(const Context& ctx, const AdvisorSession& session) = 0;
  // Marks the active session as used now.
  virtual Status touch(const Context& ctx, const std::string& id) = 0;
  // Closes the active session with the reason (may be empty); closing a closed or expired session
  // succeeds and changes nothing.
  virtual Status close(const Context& ctx, const std::string& id, const std::string& reason) = 0;
  // All active sessions, most recently used first; empty when there are none.
  virtual Result<std::vector<AdvisorSessionSummary>> list(const Context& ctx) = 0;
  // Expires the active sessions idle for longer than ttl, skipping sessions whose lock is held.
  virtual ExpiryOutcome cleanExpired(const Context& ctx, SessionClock::duration ttl) = 0;
  // Takes the session's in-process lock without waiting; a held lock is the busy error.
  virtual Result<SessionLock> tryLock(const std::string& id) = 0;
  // Stops the expiry task, drops every lock and closes the database. Only the first call does
  // anything; later calls report no error.
  virtual Status shutdown() = 0;
};

// The stored time form: UTC, RFC 3339 with whole seconds ("2026-07-27T06:09:18Z"). Every stored time
// has exactly this form, so that text order in SQL is time order.
std::string formatSessionTime(SessionClock::time_point t);
// Reads an RFC 3339 time (the stored form; fractions and offsets are accepted too).
Result<SessionClock::time_point> parseSessionTime(std::string_view text);

// Minutes of configured idle time as a duration, saturated instead of overflowing.
SessionClock::duration idleTTLFromMinutes(int64_t minutes);

}  // namespace quenra::advisor
