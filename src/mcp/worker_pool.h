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
//
// With a spin time, one thread that runs out of work keeps looking for more for that long before
// it sleeps (yielding the processor to anything else that wants it): a task that comes in the
// meantime starts at once, while waking a sleeping thread costs tens of microseconds on some
// machines, more than many tasks take to run.
class WorkerPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 64;

  explicit WorkerPool(std::chrono::seconds idleLimit = std::chrono::seconds(30),
                      size_t maxThreads = kDefaultMaxThreads,
                      std::chrono::microseconds spinTime = std::chrono::microseconds(0));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task. False when it can never run because no thread could be started for it and
  // none is running (the system refused a new thread); the task is then dropped unrun.
  bool submit(std::function<void()> task);
  // Runs the task at once, ahead of any queued task, on an idle thread or on a new one within the
  // bound; it never waits in the queue. False when no thread is free and none can be started: the
  // task is then dropped unrun.
  bool startNow(std::function<void()> task);
  // Waits until no task is queued or running; false when the timeout passed first.
  bool waitIdle(std::chrono::milliseconds timeout);

  // Threads alive now (busy or idle).
  size_t threadCount() const;

 private:
  struct Shared;
  static void workerLoop(std::shared_ptr<Shared> shared);
  // Queues the task (ahead of the others when now); see submit and startNow.
  bool enqueue(std::function<void()> task, bool now);
  // Waits without the lock, for at most the spin time, until a task is queued.
  static void spinForWork(const Shared& shared);
  // Whether the waiting threads cover every queued task; wakes a sleeping one when one is needed.
  // Called with the lock held; the lock is released when it returns true.
  static bool coveredByWaiting(Shared& shared, std::unique_lock<std::mutex>& lock);
  // Starts one more thread, called with the lock held; false when the system refused.
  bool addThread();
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenra::mcp
