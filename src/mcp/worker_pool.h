#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quenra::mcp {

// Runs tasks on threads that are kept for reuse. It never makes a task wait for another: when no
// idle thread is free a new one starts, because a tool call may block for a long time. Threads that
// stay idle for a while end.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::seconds idleLimit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Waits until no task is queued or running; false when the timeout passed first.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  static void workerLoop(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenra::mcp
