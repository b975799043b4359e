/*
 * Lends out client connections and takes them back, within limits on open and idle ones. A lease
 * shares ownership of the state with the pool, so it can return its connection even after the pool
 * object is gone. The open count, the idle list and the closed flag change only under one mutex,
 * which is released around dialing, liveness checks and closing, since these may wait for a
 * server. A background thread, started after the first successful dial if a time limit is set,
 * closes idle connections that expire.
 */
#include "db/driver/conn_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quenra::db {

using Clock = std::chrono::steady_clock;

struct ConnectionPool::State {
  PoolLimits limits;
  Dialer dial;

  // Guards everything below. Never held while dialing or closing a connection.
  mutable std::mutex mu;
  std::condition_variable freed;        // a connection came back or an open slot became free
  std::condition_variable sweeperWake;  // idle list changed or the pool closes
  std::deque<std::unique_ptr<PooledConnection>> idle;  // most recently used at the back
  int open = 0;                                         // idle + borrowed + being dialed
  int64_t dials = 0;
  bool closed = false;
  std::thread sweeper;

  bool expired(const PooledConnection& c, Clock::time_point now) const;
  std::optional<Clock::time_point> nextExpiry() const;
  void startSweeperLocked();
  void sweepLoop();
  void giveBack(std::unique_ptr<PooledConnection> conn, bool reusable);
};

PoolLimits defaultPoolLimits() {
  // hardware_concurrency may return 0 when the count is unknown; the pool still needs one
  // connection.
  int cpus = std::max(1, int(std::thread::hardware_concurrency()));
  return PoolLimits{cpus, cpus, std::chrono::minutes(5), std::chrono::hours(8)};
}

PoolLimits singleConnectionLimits() { return PoolLimits{1, 1, std::nullopt, std::nullopt}; }

bool ConnectionPool::State::expired(const PooledConnection& c, Clock::time_point now) const {
  if (limits.maxLifetime && now - c.createdAt_ >= *limits.maxLifetime) return true;
  if (limits.maxIdleTime && now - c.idleSince_ >= *limits.maxIdleTime) return true;
  return false;
}

// The earliest moment at which an idle connection hits either limit, or nothing when the list is
// empty. With 5 idle minutes and 8 hours of life, one created 7:58 hours ago and idle for 1 minute
// is due in 2 minutes, by its lifetime.
std::optional<Clock::time_point> ConnectionPool::State::nextExpiry() const {
  std::optional<Clock::time_point> next;
  for (const auto& c : idle) {
    if (limits.maxLifetime) {
      auto t = c->createdAt_ + *limits.maxLifetime;
      if (!next || t < *next) next = t;
    }
    if (limits.maxIdleTime) {
      auto t = c->idleSince_ + *limits.maxIdleTime;
      if (!next || t < *next) next = t;
    }
  }
  return next;
}

void ConnectionPool::State::startSweeperLocked() {
  // Needs the mutex held. close() moves the thread out, which leaves it not joinable, so the
  // closed flag is what prevents a second start.
  if (sweeper.joinable() || closed || (!limits.maxIdleTime && !limits.maxLifetime)) return;
  sweeper = std::thread([this] { sweepLoop(); });
}

// Closes idle connections whose idle time or lifetime ran out, even when nobody uses the pool.
void ConnectionPool::State::sweepLoop() {
  std::unique_lock lock(mu);
  while (!closed) {
    auto next = nextExpiry();
    if (next) {
      // Waking early is harmless: the expiry is tested again below and the next round computes a
      // new deadline.
      sweeperWake.wait_until(lock, *next);
    } else {
      sweeperWake.wait(lock);
    }
    if (closed) break;
    auto now = Clock::now();
    std::vector<std::unique_ptr<PooledConnection>> doomed;
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(**it, now)) {
        doomed.push_back(std::move(*it));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
    if (doomed.empty()) continue;
    freed.notify_all();
    lock.unlock();
    // The connections close here without the mutex, so borrowers are not held up; their slots were
    // already freed above.
    doomed.clear();
    lock.lock();
  }
}

void ConnectionPool::State::giveBack(std::unique_ptr<PooledConnection> conn, bool reusable) {
  auto now = Clock::now();
  std::unique_ptr<PooledConnection> doomed;
  {
    std::lock_guard lock(mu);
    // Only the lifetime matters here, because the idle time starts anew with this return.
    bool keep = reusable && !closed && !(limits.maxLifetime && now - conn->createdAt_ >= *limits.maxLifetime);
    if (keep) {
      conn->idleSince_ = now;
      idle.push_back(std::move(conn));
      // The newcomer stays and the longest unused connection at the front goes. With maxIdle 0
      // that is the newcomer itself.
      if (int(idle.size()) > limits.maxIdle) {
        doomed = std::move(idle.front());
        idle.pop_front();
        --open;
      }
      sweeperWake.notify_all();
    } else {
      doomed = std::move(conn);
      --open;
    }
    freed.notify_one();
  }
  doomed.reset();  // closing may talk to the server: outside the lock
}

ConnectionPool::ConnectionPool(PoolLimits limits, Dialer dial) : state_(std::make_shared<State>()) {
  limits.maxOpen = std::max(1, limits.maxOpen);
  limits.maxIdle = std::clamp(limits.maxIdle, 0, limits.maxOpen);
  state_->limits = limits;
  state_->dial = std::move(dial);
}

ConnectionPool::~ConnectionPool() { close(); }

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far must go back first, or overwriting it would close it without
    // lowering the open count.
    giveBack();
    state_ = std::move(other.state_);
    conn_ = std::move(other.conn_);
    reusable_ = other.reusable_;
  }
  return *this;
}

ConnectionPool::Lease::~Lease() { giveBack(); }

void ConnectionPool::Lease::giveBack() {
  if (state_ && conn_) state_->giveBack(std::move(conn_), reusable_);
  state_.reset();
}

Result<ConnectionPool::Lease> ConnectionPool::acquire(const Context& ctx) {
  State& s = *state_;
  if (auto err = ctx.err()) return fail(*err);
  // Registered before taking the lock: a context that already ended runs the callback at once.
  auto wake = ctx.onCancel([&s] {
    { std::lock_guard lock(s.mu); }
    // Passing through the mutex first means a waiter that has just seen a live context is already
    // waiting, so this notification cannot be lost.
    s.freed.notify_all();
  });
  std::unique_lock lock(s.mu);
  while (true) {
    if (s.closed) return fail(Error::plain("sql: database is closed"));
    if (auto err = ctx.err()) return fail(*err);
    auto now = Clock::now();
    while (!s.idle.empty()) {
      std::unique_ptr<PooledConnection> conn = std::move(s.idle.back());
      s.idle.pop_back();
      bool usable = !s.expired(*conn, now);
      lock.unlock();
      usable = usable && conn->isAlive();
      if (usable) return Lease(state_, std::move(conn));
      conn.reset();
      lock.lock();
      // The slot is given up only after the connection is destroyed, so the open count does not
      // fall below what really exists.
      --s.open;
      s.freed.notify_one();
    }
    if (s.open < s.limits.maxOpen) break;
    s.freed.wait(lock);
  }
  // The slot is reserved before the mutex is released for dialing; otherwise several callers could
  // dial at once and exceed maxOpen. A failed dial gives it back.
  ++s.open;
  ++s.dials;
  lock.unlock();

  auto dialed = s.dial(ctx);
  lock.lock();
  if (!dialed) {
    --s.open;
    s.freed.notify_one();
    return fail(dialed.error());
  }
  std::unique_ptr<PooledConnection> conn = std::move(*dialed);
  conn->createdAt_ = Clock::now();
  conn->idleSince_ = conn->createdAt_;
  s.startSweeperLocked();
  return Lease(state_, std::move(conn));
}

void ConnectionPool::close() {
  State& s = *state_;
  std::deque<std::unique_ptr<PooledConnection>> doomed;
  std::thread sweeper;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    doomed.swap(s.idle);
    s.open -= int(doomed.size());
    sweeper = std::move(s.sweeper);
    s.sweeperWake.notify_all();
    s.freed.notify_all();
  }
  // Joined without the mutex, which the sweeper needs in order to see the closed flag and leave. A
  // second close finds nothing to join or to destroy.
  if (sweeper.joinable()) sweeper.join();
  doomed.clear();
}

ConnectionPool::Stats ConnectionPool::stats() const {
  std::lock_guard lock(state_->mu);
  return Stats{state_->open, int(state_->idle.size()), state_->dials};
}

}  // namespace quenra::db
