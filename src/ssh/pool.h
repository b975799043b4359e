#pragma once

// The SSH pool: at most one live connection per connection name, shared by every command session
// and SFTP session of that name. It counts each connection's users, closes connections idle for
// five minutes, and retires a connection whose channel open hangs, so that the next use dials
// afresh.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/format.h"
#include "ssh/connection.h"
#include "ssh/sftp_client.h"

namespace quenra::ssh {

// The pool's clocks; tests shorten them.
struct SSHPoolTimings {
  std::chrono::milliseconds dialTimeout{30000};         // TCP connect and the whole handshake
  std::chrono::milliseconds channelOpenTimeout{30000};  // a command session or the SFTP subsystem
  std::chrono::milliseconds cleanupInterval{60000};     // period of the idle sweep
  std::chrono::milliseconds idleThreshold{300000};      // unused longer than this: closed
};

class PooledClient {
 public:
  using Clock = std::chrono::steady_clock;

  PooledClient(std::shared_ptr<Connection> connection, std::chrono::milliseconds channelOpenTimeout);

  Connection& connection() { return *connection_; }

  // One more user, and the time of last use refreshed.
  void acquire();
  // One user fewer; the last user of a retired client closes its connection.
  void release();
  // No new user may take it; the connection closes now when nobody uses it, else at the last release.
  void retire();
  // Retired, and the connection closed at once even if users hold it (their operations fail).
  void shutDown();

  bool isRetired() const { return closed_.load(); }
  int32_t activeCount() const { return activeCount_.load(); }
  int64_t lastUsedMillis() const { return lastUsed_.load(); }

  // A command session, opened under the channel-open timeout ("an SSH session"); gives up with
  // cancel's error when cancel ends first.
  Result<std::shared_ptr<Channel>> newSession(ChannelEvents events, const Context* cancel = nullptr);

  // Runs open with the deadline of the channel-open timeout. open returns nullopt when the
  // deadline passed (or cancel ended) first; after a timeout the connection is shut down at once
  // and the timeout error returned.
  template <class T>
  Result<T> openChannelWithTimeout(std::string_view description,
                                   const std::function<std::optional<Result<T>>(Clock::time_point)>& open,
                                   const Context* cancel = nullptr) {
    auto result = open(Clock::now() + channelOpenTimeout_);
    if (result) return std::move(*result);
    if (cancel != nullptr && cancel->done()) return fail(*cancel->err());
    shutDown();
    return fail(Error::plain(strprintf("timed out opening %s after %s; the connection was retired so a retry dials afresh",
                                       std::string(description).c_str(),
                                       formatDuration(channelOpenTimeout_).c_str())));
  }

 private:
  void touch();

  std::shared_ptr<Connection> connection_;
  const std::chrono::milliseconds channelOpenTimeout_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastUsed_{0};  // Unix milliseconds of the last acquire or release
  std::atomic<int32_t> activeCount_{0};
};

// An SFTP session on a pooled connection: close the client, then call release once.
struct SftpLease {
  std::shared_ptr<SftpClient> client;
  std::function<void()> release;
};

class SSHPool {
 public:
  explicit SSHPool(SSHPoolTimings timings = {});
  ~SSHPool();  // closes
  SSHPool(const SSHPool&) = delete;
  SSHPool& operator=(const SSHPool&) = delete;

  // The name's client with one use taken: the caller releases it exactly once. A dial stops when
  // cancel ends.
  Result<std::shared_ptr<PooledClient>> get(const config::Config& cfg, const std::string& name,
                                            const Context* cancel = nullptr);
  // An SFTP session on the name's connection; a failure on a stale connection is retried once on
  // a fresh one.
  Result<SftpLease> openSFTP(const config::Config& cfg, const std::string& name, const Context* cancel = nullptr);
  // Drops the name's connection from the pool and retires it.
  void invalidate(const std::string& name);
  // Closes every connection at once and hands out nothing afterwards; later calls do nothing.
  void close();

  const SSHPoolTimings& timings() const { return timings_; }

 private:
  void startCleanup();
  void cleanupLoop();
  void sweep();
  // Removes the entry only when the map still holds this very client.
  bool compareAndDelete(const std::string& name, const std::shared_ptr<PooledClient>& client);

  const SSHPoolTimings timings_;
  std::mutex mapMu_;  // guards clients_ only; never held while dialling or closing
  std::map<std::string, std::shared_ptr<PooledClient>> clients_;
  std::atomic<bool> closedFlag_{false};
  std::once_flag cleanupOnce_;
  std::mutex stopMu_;  // guards stop_ and cleanup_
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread cleanup_;
};

}  // namespace quenra::ssh
