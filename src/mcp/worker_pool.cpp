#include "mcp/worker_pool.h"

#include <thread>

namespace quenra::mcp {

struct WorkerPool::Shared {
  std::chrono::seconds idleLimit;
  std::mutex mu;  // guards everything below
  std::condition_variable work;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  int idle = 0;
  int busy = 0;
  int threads = 0;
  bool stopping = false;
};

WorkerPool::WorkerPool(std::chrono::seconds idleLimit) : shared_(std::make_shared<Shared>()) {
  shared_->idleLimit = idleLimit;
}

WorkerPool::~WorkerPool() {
  // Idle threads end now; a thread still running a task ends after it, holding its own reference
  // to the shared state, so destroying the pool never waits for a stuck task.
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->work.notify_all();
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(shared_->mu);
  shared_->queue.push_back(std::move(task));
  if (shared_->idle > static_cast<int>(shared_->queue.size()) - 1) {
    // Woken after the unlock, the worker finds the lock free instead of blocking on it at once.
    lock.unlock();
    shared_->work.notify_one();
    return;
  }
  ++shared_->threads;
  std::thread(workerLoop, shared_).detach();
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

}  // namespace quenra::mcp
