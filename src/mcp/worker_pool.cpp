#include "mcp/worker_pool.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace quenra::mcp {

struct WorkerPool::Shared {
  std::chrono::seconds idleLimit;
  size_t maxThreads = 1;
  std::chrono::microseconds spinTime{0};
  std::atomic<size_t> queued{0};  // queue.size(), for the spinning thread to look at without the lock
  std::mutex mu;  // guards everything below
  std::condition_variable work;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  size_t spinning = 0;  // at most one
  size_t idle = 0;
  size_t busy = 0;
  size_t threads = 0;
  bool stopping = false;

  // The queue changes only through these, which keep `queued` in step.
  void put(std::function<void()> task, bool front) {
    if (front) {
      queue.push_front(std::move(task));
    } else {
      queue.push_back(std::move(task));
    }
    queued = queue.size();
  }
  std::function<void()> take(bool front) {
    std::function<void()> task = std::move(front ? queue.front() : queue.back());
    if (front) {
      queue.pop_front();
    } else {
      queue.pop_back();
    }
    queued = queue.size();
    return task;
  }
};

WorkerPool::WorkerPool(std::chrono::seconds idleLimit, size_t maxThreads, std::chrono::microseconds spinTime)
    : shared_(std::make_shared<Shared>()) {
  shared_->idleLimit = idleLimit;
  shared_->maxThreads = maxThreads > 0 ? maxThreads : 1;
  shared_->spinTime = spinTime;
}

WorkerPool::~WorkerPool() {
  // Idle threads end now; a thread still running a task ends after it, holding its own reference
  // to the shared state, so destroying the pool never waits for a stuck task.
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->work.notify_all();
}

bool WorkerPool::submit(std::function<void()> task) { return enqueue(std::move(task), false); }

bool WorkerPool::startNow(std::function<void()> task) { return enqueue(std::move(task), true); }

bool WorkerPool::enqueue(std::function<void()> task, bool now) {
  std::unique_lock lock(shared_->mu);
  Shared& s = *shared_;
  s.put(std::move(task), now);
  if (coveredByWaiting(s, lock)) return true;
  if (s.threads < s.maxThreads && addThread()) return true;
  // A queued task gets its turn when a running thread is free; with none it never would.
  if (!now && s.threads > 0) return true;
  std::function<void()> dropped = s.take(now);
  lock.unlock();  // what the task holds is released outside the lock
  return false;
}

bool WorkerPool::coveredByWaiting(Shared& s, std::unique_lock<std::mutex>& lock) {
  if (s.spinning >= s.queue.size()) {
    lock.unlock();  // the spinning thread takes it
    return true;
  }
  if (s.idle + s.spinning < s.queue.size()) return false;
  // Woken after the unlock, the worker finds the lock free instead of blocking on it at once.
  lock.unlock();
  s.work.notify_one();
  return true;
}

void WorkerPool::spinForWork(const Shared& s) {
  const auto until = std::chrono::steady_clock::now() + s.spinTime;
  while (s.queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

bool WorkerPool::addThread() {
  Shared& s = *shared_;
  ++s.threads;
  try {
    std::thread(workerLoop, shared_).detach();
    return true;
  } catch (const std::system_error&) {
    --s.threads;
    return false;
  }
}

void WorkerPool::workerLoop(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mu);
  bool maySpin = true;  // once each time the work runs out
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      if (maySpin && s->spinning == 0 && s->spinTime.count() > 0) {
        maySpin = false;
        ++s->spinning;
        lock.unlock();
        spinForWork(*s);
        lock.lock();
        --s->spinning;
        continue;  // takes what came, or finds nothing and sleeps
      }
      ++s->idle;
      bool woke = s->work.wait_for(lock, s->idleLimit, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
      continue;
    }
    auto task = s->take(true);
    ++s->busy;
    lock.unlock();
    task();
    maySpin = true;
    task = nullptr;  // release what the task captured before reporting idle
    lock.lock();
    --s->busy;
    s->changed.notify_all();
  }
  --s->threads;
  s->changed.notify_all();
}

bool WorkerPool::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->queue.empty() && shared_->busy == 0; });
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

}  // namespace quenra::mcp
