#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenra {

namespace {
// Takes a context's deadline out of the timer's schedule (nothing when it is not there).
void withdrawDeadline(Context::State& s);
}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  uint64_t idInParent = 0;
  std::optional<Clock::time_point> deadline;  // effective: never later than the parent's
  bool isRoot = false;  // the background context, which nothing may end: it is every tree's root
  bool ownDeadline = false;  // the deadline is its own (earlier than its parent's), watched by the timer
  uint64_t timerId = 0;      // its place in the timer's schedule; guarded by the timer's lock

  // Guards everything below.
  mutable std::mutex mu;
  std::condition_variable cv;             // signalled when err is set
  std::condition_variable callbacksDone;  // signalled when the callbacks of end() have returned
  std::optional<Error> err;
  // Set with err, read without the lock: err() is asked on every step of long loops, by many
  // threads at once, and almost always finds the context alive.
  std::atomic<bool> ended{false};
  uint64_t nextId = 1;
  std::map<uint64_t, std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Set while end() runs the callbacks, so that a registration being released can wait for them,
  // unless it is released from a callback itself (waiting there would wait forever).
  bool callbacksRunning = false;
  std::thread::id callbackThread;

  ~State() {
    // Nothing else can reach this context now, so timerId may be read without the timer's lock.
    if (timerId != 0) withdrawDeadline(*this);
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(idInParent);
    }
  }

  // No lock is held while callbacks run: they may cancel, register and release freely.
  void end(const Error& reason) {
    if (isRoot) return;
    std::map<uint64_t, std::function<void()>> toRun;
    std::map<uint64_t, std::weak_ptr<State>> toEnd;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      ended.store(true, std::memory_order_release);
      toRun.swap(callbacks);
      toEnd.swap(children);
      callbacksRunning = true;
      callbackThread = std::this_thread::get_id();
    }
    cv.notify_all();
    // An ended context needs no timer; its place in the schedule would hold its memory until then.
    if (ownDeadline) withdrawDeadline(*this);
    for (auto& [id, fn] : toRun) fn();
    toRun.clear();  // what the callbacks captured is gone too before their registrations return
    {
      std::lock_guard lock(mu);
      callbacksRunning = false;
      callbackThread = {};
    }
    callbacksDone.notify_all();
    for (auto& [id, weak] : toEnd) {
      if (auto c = weak.lock()) c->end(reason);
    }
  }
};

namespace {

// One thread for every deadline in the process: it ends contexts whose time has come.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: its thread outlives main
    return *timer;
  }

  // Starts the thread ahead of the first deadline, while the process is young and a thread limit is
  // far away; schedule() tries again when this failed.
  void prestart() {
    std::lock_guard lock(mu_);
    startLocked();
  }

  // False when the timer thread could not be started (a thread limit); a later call tries again.
  bool schedule(const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    state->timerId = nextId_++;
    const auto when = *state->deadline;
    queue_.emplace(Key{when, state->timerId}, state);
    if (!startLocked()) return false;
    // Only a deadline earlier than the one the timer thread sleeps until needs to wake it: the
    // deadlines of calls that ended before their time leave it sleeping until a time that has no
    // deadline any more, where it finds the next one.
    if (when < sleepingUntil_) {
      sleepingUntil_ = when;
      cv_.notify_one();
    }
    return true;
  }

  size_t watched() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  void withdraw(Context::State& state) {
    std::lock_guard lock(mu_);
    if (state.timerId == 0) return;
    queue_.erase(Key{*state.deadline, state.timerId});
    state.timerId = 0;
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  bool startLocked() {
    if (started_) return true;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    return true;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleepingUntil_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first.first;
      if (Context::Clock::now() < when) {
        sleepingUntil_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto s = weak.lock()) s->end(Error::deadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;  // guards the members below and every State's timerId
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_;  // earliest first
  uint64_t nextId_ = 1;
  Context::Clock::time_point sleepingUntil_ = Context::Clock::time_point::max();
  bool started_ = false;
};

void withdrawDeadline(Context::State& s) { DeadlineTimer::instance().withdraw(s); }

// now + d, saturated so that a huge timeout means "never" instead of wrapping into the past.
Context::Clock::time_point timeAfter(Context::Clock::duration d) {
  auto now = Context::Clock::now();
  if (d > Context::Clock::time_point::max() - now) return Context::Clock::time_point::max();
  return now + d;
}

}  // namespace

Context Context::background() {
  // Never destroyed, like the timer: detached threads may still derive contexts during exit.
  static const std::shared_ptr<State>& root = *new std::shared_ptr<State>([] {
    auto s = std::make_shared<State>();
    s->isRoot = true;
    DeadlineTimer::instance().prestart();
    return s;
  }());
  return Context(root);
}

Context Context::child(std::optional<Clock::time_point> when) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  if (when && (!s->deadline || *when < *s->deadline)) {
    s->deadline = when;
    s->ownDeadline = *when != Clock::time_point::max();  // "never" needs no watching
  }
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(state_->mu);
    parentErr = state_->err;
    if (!parentErr) {
      s->idInParent = state_->nextId++;
      state_->children.emplace(s->idInParent, s);
    }
  }
  if (parentErr) {
    s->end(*parentErr);
  } else if (s->ownDeadline) {
    if (Clock::now() >= *when) {
      s->end(Error::deadlineExceeded());
    } else if (!DeadlineTimer::instance().schedule(s)) {
      // A deadline that nothing watches would never end the work: end it now instead.
      s->end(Error::wrapf("no thread to watch the deadline", Error::deadlineExceeded()));
    }
  }
  return Context(std::move(s));
}

Context Context::withCancel() const { return child(std::nullopt); }
Context Context::withDeadline(Clock::time_point when) const { return child(when); }
Context Context::withTimeout(Clock::duration timeout) const { return child(timeAfter(timeout)); }

void Context::cancel() const { state_->end(Error::canceled()); }
void Context::cancelWith(const Error& reason) const { state_->end(reason); }

std::optional<Error> Context::err() const {
  const bool ended = state_->ended.load(std::memory_order_acquire);
  if (!ended && (!state_->deadline || Clock::now() < *state_->deadline)) return std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err || !state_->deadline) return state_->err;
  }
  // The timer thread may lag behind the clock; a passed deadline counts at once.
  if (Clock::now() >= *state_->deadline) {
    state_->end(Error::deadlineExceeded());
    std::lock_guard lock(state_->mu);
    return state_->err;
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

bool Context::waitFor(Clock::duration timeout) const {
  auto until = timeAfter(timeout);
  if (state_->deadline && *state_->deadline < until) {
    // wake at the deadline so that err() can record it even if the timer thread is late
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->err.has_value(); });
    if (state_->err) return true;
    lock.unlock();
    if (err()) return true;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
}

void Context::wait() const {
  while (!waitFor(std::chrono::hours(24))) {
  }
}

size_t Context::watchedDeadlines() { return DeadlineTimer::instance().watched(); }

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::release() {
  if (id_ == 0) return;
  auto s = state_.lock();
  uint64_t id = id_;
  id_ = 0;
  if (!s) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // Already taken by end(): wait until the callbacks have finished running.
  if (s->callbackThread == std::this_thread::get_id()) return;
  s->callbacksDone.wait(lock, [&] { return !s->callbacksRunning; });
}

}  // namespace quenra
