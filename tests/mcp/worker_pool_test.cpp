#include "mcp/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/pids_limit.h"

namespace quenra::mcp {
namespace {

using namespace std::chrono_literals;

// Tasks that block until released: within the bound each gets its own thread, or the later ones
// never start.
TEST(WorkerPool, BlockedTasksNeverMakeOthersWait) {
  WorkerPool pool;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  constexpr int kTasks = 24;
  for (int round = 0; round < 2; ++round) {  // the second round reuses the threads of the first
    for (int i = 0; i < kTasks; ++i) {
      pool.submit([&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --running;
      });
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == kTasks; })) << running << " of " << kTasks;
    }
    EXPECT_FALSE(pool.waitIdle(10ms));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(pool.waitIdle(20s));
    std::lock_guard lock(mu);
    release = false;
  }
}

TEST(WorkerPool, ManyShortTasksAllRun) {
  WorkerPool pool;
  std::atomic<int> done{0};
  for (int i = 0; i < 2000; ++i) pool.submit([&] { ++done; });
  EXPECT_TRUE(pool.waitIdle(20s));
  EXPECT_EQ(done, 2000);
}

TEST(WorkerPool, DestroyingThePoolDoesNotWaitForARunningTask) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerPool pool;
    pool.submit([finished, gate] {
      while (!*gate) std::this_thread::sleep_for(1ms);
      *finished = true;
    });
  }
  *gate = true;
  for (int i = 0; i < 2000 && !*finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*finished);
}

// A gate that tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int passed = 0;
  bool open = false;
  void pass() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    ++passed;
    cv.notify_all();
  }
  bool waitArrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int arrivedNow() {
    std::lock_guard lock(mu);
    return arrived;
  }
};

TEST(WorkerPool, TasksBeyondTheBoundWaitForAFreeThread) {
  WorkerPool pool(30s, 4);
  Gate gate;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  EXPECT_EQ(pool.threadCount(), 4u);
  ASSERT_TRUE(gate.waitArrived(4));
  EXPECT_FALSE(pool.waitIdle(50ms));
  EXPECT_EQ(gate.arrivedNow(), 4);  // the other six are queued, not running
  gate.release();
  EXPECT_TRUE(pool.waitIdle(20s));
  EXPECT_EQ(gate.passed, 10);
  EXPECT_EQ(pool.threadCount(), 4u);
}

// Under a real task limit: a task queues behind a running thread when no new thread can start, and
// is refused (unrun, its captures released) only when no thread at all could run it.
TEST(WorkerPool, SubmitIsRefusedOnlyWhenNoThreadCanRunTheTask) {
  quenra::testing::PidsLimit limit;
  if (!limit.available()) GTEST_SKIP() << limit.why();
  WorkerPool pool(30s, 8);
  WorkerPool empty(30s, 8);
  Gate gate;
  ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  ASSERT_TRUE(gate.waitArrived(1));

  ASSERT_TRUE(limit.setMax(limit.current()));
  std::atomic<bool> secondRan{false};
  EXPECT_TRUE(pool.submit([&] { secondRan = true; }));
  EXPECT_EQ(pool.threadCount(), 1u);

  auto held = std::make_shared<int>(0);
  std::atomic<bool> refusedRan{false};
  EXPECT_FALSE(empty.submit([&refusedRan, held] { refusedRan = true; }));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(empty.threadCount(), 0u);

  gate.release();
  EXPECT_TRUE(pool.waitIdle(20s));
  EXPECT_TRUE(secondRan);
  EXPECT_FALSE(refusedRan);
  ASSERT_TRUE(limit.lift());
  EXPECT_TRUE(empty.submit([] {}));
  EXPECT_TRUE(empty.waitIdle(20s));
}

}  // namespace
}  // namespace quenra::mcp
