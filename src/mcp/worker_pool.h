#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quenra::mcp {

// Runs tasks on a bounded set of threads that are kept for reuse. A task that finds no idle thread
// gets a new one, up to maxThreads; beyond that it waits in order for a thread to become free. The
// bound keeps a flood of long calls (each may hold a child process and its reader as well) from
// exhausting the system's thread and process limits. Threads that stay idle for a while end.
class WorkerPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 64;

  explicit WorkerPool(std::chrono::seconds idleLimit = std::chrono::seconds(30),
                      size_t maxThreads = kDefaultMaxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task. False when it can never run because no thread could be started for it and
  // none is running (the system refused a new thread); the task is then dropped unrun.
  bool submit(std::function<void()> task);
  // Waits until no task is queued or running; false when the timeout passed first.
  bool waitIdle(std::chrono::milliseconds timeout);

  // Threads alive now (busy or idle).
  size_t threadCount() const;

 private:
  struct Shared;
  static void workerLoop(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenra::mcp
