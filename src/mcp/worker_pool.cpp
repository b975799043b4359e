#include "mcp/worker_pool.h"

#include <system_error>
#include <thread>

namespace quenra::mcp {

struct WorkerPool::Shared {
  std::chrono::seconds idleLimit;
  size_t maxThreads = 1;
  std::mutex mu;  // guards everything below
  std::condition_variable work;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t busy = 0;
  size_t threads = 0;
  bool stopping = false;
};

WorkerPool::WorkerPool(std::chrono::seconds idleLimit, size_t maxThreads) : shared_(std::make_shared<Shared>()) {
  shared_->idleLimit = idleLimit;
  shared_->maxThreads = maxThreads > 0 ? maxThreads : 1;
}

WorkerPool::~WorkerPool() {
  // Idle threads end now; a thread still running a task ends after it, holding its own reference
  // to the shared state, so destroying the pool never waits for a stuck task.
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->work.notify_all();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(shared_->mu);
  Shared& s = *shared_;
  s.queue.push_back(std::move(task));
  if (s.idle >= s.queue.size()) {
    // Woken after the unlock, the worker finds the lock free instead of blocking on it at once.
    lock.unlock();
    s.work.notify_one();
    return true;
  }
  if (s.threads >= s.maxThreads) return true;  // runs when a thread is free
  ++s.threads;
  try {
    std::thread(workerLoop, shared_).detach();
  } catch (const std::system_error&) {
    --s.threads;
    // With a thread running the task still gets its turn; with none it never would.
    if (s.threads > 0) return true;
    std::function<void()> dropped = std::move(s.queue.back());
    s.queue.pop_back();
    lock.unlock();  // what the task holds is released outside the lock
    return false;
  }
  return true;
}

void WorkerPool::workerLoop(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      bool woke = s->work.wait_for(lock, s->idleLimit, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
      continue;
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->busy;
    lock.unlock();
    task();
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
