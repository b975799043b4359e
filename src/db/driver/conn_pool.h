#pragma once

// A small pool of client connections of one database, with the limits of database/sql-style pools:
// a maximum of open and of idle connections, an idle time after which an unused connection is
// closed and a lifetime after which a connection is closed once its current use ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace quenra::db {

struct PoolLimits {
  int maxOpen = 1;
  int maxIdle = 1;
  std::optional<std::chrono::steady_clock::duration> maxIdleTime;
  std::optional<std::chrono::steady_clock::duration> maxLifetime;
};

// As many connections as logical processors, closed after 5 idle minutes or 8 hours of life.
PoolLimits defaultPoolLimits();
// One connection that is never closed by the pool (in-memory SQLite databases live in it).
PoolLimits singleConnectionLimits();

// One client connection; its destructor closes it.
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
  // A quick check, without waiting, that an idle connection still works (the server may have
  // closed it meanwhile); a dead one is closed and another one taken or dialed.
  virtual bool isAlive() { return true; }

 private:
  friend class ConnectionPool;
  std::chrono::steady_clock::time_point createdAt_;
  std::chrono::steady_clock::time_point idleSince_;
};

class ConnectionPool {
 public:
  using Dialer = std::function<Result<std::unique_ptr<PooledConnection>>(const Context&)>;

  ConnectionPool(PoolLimits limits, Dialer dial);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct State;

  // A borrowed connection; it goes back to the pool when the lease ends unless discarded.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    template <class T>
    T& as() const {
      return static_cast<T&>(*conn_);
    }
    // The connection is in an unknown state (cancelled, broken): close it instead of reusing it.
    void discard() { reusable_ = false; }
    bool discarded() const { return !reusable_; }

   private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<State> state, std::unique_ptr<PooledConnection> conn)
        : state_(std::move(state)), conn_(std::move(conn)) {}
    void giveBack();
    std::shared_ptr<State> state_;
    std::unique_ptr<PooledConnection> conn_;
    bool reusable_ = true;
  };

  // An idle connection, a new one while fewer than the maximum are open, or the next one given
  // back; waits no longer than the context lives.
  Result<Lease> acquire(const Context& ctx);

  // Closes the idle connections now and every borrowed one when it comes back; later acquires fail.
  void close();

  struct Stats {
    int open = 0;
    int idle = 0;
    int64_t dials = 0;
  };
  Stats stats() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quenra::db
