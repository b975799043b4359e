#include "mcp/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/pids_limit.h"

namespace quenra::mcp {
namespace {

using namespace std::chrono_literals;

// The pool's behaviour is the same whether a thread out of work sleeps at once or spins first.
class WorkerPoolSpin : public ::testing::TestWithParam<std::chrono::microseconds> {};

INSTANTIATE_TEST_SUITE_P(SleepingOrSpinning, WorkerPoolSpin, ::testing::Values(0us, 250us),
                         [](const auto& info) { return info.param.count() == 0 ? "Sleeping" : "Spinning"; });

// Tasks that block until released: within the bound each gets its own thread, or the later ones
// never start.
TEST_P(WorkerPoolSpin, BlockedTasksNeverMakeOthersWait) {
  WorkerPool pool(30s, WorkerPool::kDefaultMaxThreads, GetParam());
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

TEST_P(WorkerPoolSpin, ManyShortTasksAllRun) {
  WorkerPool pool(30s, WorkerPool::kDefaultMaxThreads, GetParam());
  std::atomic<int> done{0};
  for (int i = 0; i < 2000; ++i) pool.submit([&] { ++done; });
  EXPECT_TRUE(pool.waitIdle(20s));
  EXPECT_EQ(done, 2000);
}

// Each task starts the next just before it ends, as the session hands its reading on: queued
// instead when no thread is free at once (a thread still finishing its task is not).
TEST_P(WorkerPoolSpin, TasksStartedOneFromAnotherAllRun) {
  WorkerPool pool(30s, 4, GetParam());
  std::atomic<int> left{500};
  std::function<void()> step = [&] {
    if (--left > 0 && !pool.startNow(step)) {
      ASSERT_TRUE(pool.submit(step));
    }
  };
  ASSERT_TRUE(pool.startNow(step));
  for (int i = 0; i < 4000 && left > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(pool.waitIdle(20s));
  EXPECT_LE(pool.threadCount(), 4u);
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

TEST_P(WorkerPoolSpin, TasksBeyondTheBoundWaitForAFreeThread) {
  WorkerPool pool(30s, 4, GetParam());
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

// startNow never queues: at the bound with every thread busy it is refused (unrun, its captures
// released), and with a thread free it runs at once, ahead of any task that waits.
TEST_P(WorkerPoolSpin, StartNowRunsAtOnceOrNotAtAll) {
  WorkerPool pool(30s, 2, GetParam());
  Gate gate;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  ASSERT_TRUE(gate.waitArrived(2));
  std::atomic<bool> queuedRan{false};
  ASSERT_TRUE(pool.submit([&] { queuedRan = true; }));

  auto held = std::make_shared<int>(0);
  std::atomic<bool> refusedRan{false};
  EXPECT_FALSE(pool.startNow([&refusedRan, held] { refusedRan = true; }));
  EXPECT_EQ(held.use_count(), 1);

  gate.release();
  EXPECT_TRUE(pool.waitIdle(20s));
  EXPECT_TRUE(queuedRan);
  EXPECT_FALSE(refusedRan);
  std::atomic<bool> ran{false};
  EXPECT_TRUE(pool.startNow([&] { ran = true; }));
  EXPECT_TRUE(pool.waitIdle(20s));
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.threadCount(), 2u);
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
