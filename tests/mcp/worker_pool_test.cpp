#include "mcp/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenra::mcp {
namespace {

using namespace std::chrono_literals;

// Tasks that block until released: each must get its own thread, or the later ones never start.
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

}  // namespace
}  // namespace quenra::mcp
