// Session try-locks, the expiry pass and the expiry task, with many threads and a hand-moved clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "advisor/sqlite_session_store.h"
#include "store_fixture.h"

namespace quenra::advisor {
namespace concurrency_tests {

using namespace std::chrono;
using testing::LogSink;
using testing::ManualClock;
using testing::RawDB;
using testing::TempDir;

const SessionClock::time_point kStart = SessionClock::time_point(sys_days(year(2026) / 7 / 27) + hours(6));

// Creation and last use are the same moment, so one argument decides how long the session has been
// idle.
AdvisorSession session(const std::string& id, SessionClock::time_point lastUsed) {
  return AdvisorSession{id, "t", "[]", 1, "active", lastUsed, lastUsed};
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  // Without an interval the task keeps its default and a test drives expiry through cleanExpired;
  // a few milliseconds make the background task part of the test. The interval runs in real time,
  // while idleness is judged by clock_.
  std::shared_ptr<SQLiteSessionStore> open(std::optional<milliseconds> interval = std::nullopt) {
    auto store = newSQLiteSessionStore(file_, minutes(30), SessionStoreOptions{clock_.function(), interval, log_.function()});
    EXPECT_TRUE(store) << store.error().text();
    return store ? *store : nullptr;
  }
  // Reads through a connection of its own, so it sees what was committed, not what the store
  // believes.
  std::string state(const std::string& id) {
    return RawDB(file_).one("SELECT state FROM advisor_sessions WHERE id='" + id + "'");
  }

  TempDir dir_;
  // Its initialiser uses dir_, so dir_ must be declared before it.
  std::string file_ = dir_.path("sessions.db");
  ManualClock clock_{kStart};
  LogSink log_;
  Context ctx_ = Context::background();
};

TEST_F(ConcurrencyTest, ASecondLockOfTheSameSessionIsBusyUntilReleased) {
  auto store = open();
  auto first = store->tryLock("adv_x");
  ASSERT_TRUE(first);
  auto second = store->tryLock("adv_x");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Validation error: session 'adv_x' is busy, try again shortly");
  EXPECT_TRUE(second.error().hasKind(ErrorKind::Validation));
  // The lock returned here is a temporary and is released at the end of the statement.
  EXPECT_TRUE(store->tryLock("adv_other")) << "sessions lock independently";
  first->release();
  first->release();  // releasing twice is harmless
  auto third = store->tryLock("adv_x");
  EXPECT_TRUE(third);
  EXPECT_FALSE(store->tryLock("adv_x"));
  { SessionLock scoped = std::move(*third); }  // released when it goes out of scope
  EXPECT_TRUE(store->tryLock("adv_x"));
}

// Closing drops the session's lock; the first holder's late release must not free the next one's.
TEST_F(ConcurrencyTest, ALateReleaseNeverFreesTheNextHoldersLock) {
  auto store = open();
  ASSERT_TRUE(store->create(ctx_, session("adv_c", kStart)));
  auto first = store->tryLock("adv_c");
  ASSERT_TRUE(first);
  // close works while the lock is held and discards the entry. From here on, first refers to a
  // lock that no longer guards anything.
  ASSERT_TRUE(store->close(ctx_, "adv_c", "resolved"));
  auto second = store->tryLock("adv_c");
  ASSERT_TRUE(second) << "a closed session's lock is free again";
  // Releasing by session name alone would free the second holder's lock here; the release has to
  // recognise that the entry is no longer its own.
  first->release();
  EXPECT_FALSE(store->tryLock("adv_c")) << "the second holder still holds it";
  second->release();
  EXPECT_TRUE(store->tryLock("adv_c"));
}

// Many threads race for a few sessions: a lock is never held twice, and no caller ever waits.
TEST_F(ConcurrencyTest, TryLocksExcludeEachOtherUnderContention) {
  auto store = open();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // One counter per session of the threads now inside its lock; a previous value other than 0
  // means two held it together.
  std::vector<std::atomic<int>> inside(3);
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Eight threads over three sessions must collide: threads 0, 3 and 6 all start on session
        // 0.
        size_t which = static_cast<size_t>((t + i) % 3);
        auto lock = store->tryLock("adv_" + std::to_string(which));
        if (!lock) {
          ++busy;
          continue;
        }
        ++acquired;
        if (inside[which].fetch_add(1) != 0) ++overlaps;
        // Gives other threads a chance to run while the lock is held, which makes an overlap more
        // likely to show.
        std::this_thread::yield();
        // Must come before the lock's destructor at the end of the round, or the next holder could
        // still see a 1 and report a false overlap.
        inside[which].fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Each of the 16000 attempts ends as acquired or busy, so none is lost or counted twice.
  EXPECT_EQ(acquired.load() + busy.load(), kThreads * kRounds);
  EXPECT_GT(acquired.load(), 0);
}

// Calls of all kinds from many threads at once, closing and shutting down while they run.
TEST_F(ConcurrencyTest, ConcurrentCallsAndShutdownStaySound) {
  // Ticking every millisecond, the expiry task runs among the calls below.
  auto store = open(milliseconds(1));
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string id = "adv_" + std::to_string(t) + "_" + std::to_string(i);
        // Creation alone has to succeed. The clock moves 50 minutes in total, past the 30 allowed,
        // so a session may expire between two calls and the results of the others are ignored.
        if (store->create(ctx_, session(id, clock_.now()))) ++created;
        (void)store->touch(ctx_, id);
        (void)store->list(ctx_);
        // The lock lives to the end of the if statement, so it is held throughout the close.
        if (auto lock = store->tryLock(id)) (void)store->close(ctx_, id, "resolved");
        (void)store->get(ctx_, id);
      }
    });
  }
  std::thread clockMover([&] {
    for (int i = 0; i < 50; ++i) {
      clock_.advance(minutes(1));
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  clockMover.join();
  EXPECT_EQ(created.load(), 100);
  // Both shutdowns start after the workers are joined, so they race with each other and with the
  // expiry task.
  std::thread a([&] { EXPECT_TRUE(store->shutdown()); });
  std::thread b([&] { EXPECT_TRUE(store->shutdown()); });
  a.join();
  b.join();
  // Closed and expired sessions keep their rows; just their state changes, so 4 times 25 remain.
  EXPECT_EQ(RawDB(file_).one("SELECT count(*) FROM advisor_sessions"), "100");
  EXPECT_EQ(store->get(ctx_, "adv_0_0").error().text(), "advisor get: the session store is shut down");
}

TEST_F(ConcurrencyTest, ExpiryTakesIdleSessionsAndSkipsLockedOnes) {
  auto store = open();
  // Idle for 31 minutes against 29 in the next row, one on each side of the 30 allowed.
  ASSERT_TRUE(store->create(ctx_, session("adv_idle", kStart - minutes(31))));
  ASSERT_TRUE(store->create(ctx_, session("adv_recent", kStart - minutes(29))));
  ASSERT_TRUE(store->create(ctx_, session("adv_locked", kStart - minutes(40))));
  ASSERT_TRUE(store->create(ctx_, session("adv_closed", kStart - minutes(40))));
  ASSERT_TRUE(store->close(ctx_, "adv_closed", "abandoned"));
  auto lock = store->tryLock("adv_locked");
  ASSERT_TRUE(lock);

  auto outcome = store->cleanExpired(ctx_, minutes(30));
  EXPECT_FALSE(outcome.error);
  // Counts adv_idle alone: the locked session is passed over without an error, and the closed one
  // is not active.
  EXPECT_EQ(outcome.expired, 1);
  EXPECT_EQ(state("adv_idle"), "expired");
  EXPECT_EQ(state("adv_recent"), "active");
  EXPECT_EQ(state("adv_locked"), "active");
  EXPECT_EQ(state("adv_closed"), "closed");

  lock->release();
  EXPECT_EQ(store->cleanExpired(ctx_, minutes(30)).expired, 1);
  EXPECT_EQ(state("adv_locked"), "expired");
  // Expired rows are no longer active, so a further pass does not count them again.
  EXPECT_EQ(store->cleanExpired(ctx_, minutes(30)).expired, 0);
  // an expired session's lock entry went away with it, and its lock can be taken again
  EXPECT_TRUE(store->tryLock("adv_idle"));
}

TEST_F(ConcurrencyTest, IdlenessIsMeasuredInWholeSecondsOfStoredTime) {
  auto store = open();
  ASSERT_TRUE(store->create(ctx_, session("adv_edge", kStart - minutes(30))));
  // The comparison is strict: exactly 30 minutes idle stays active, and one second more expires.
  EXPECT_EQ(store->cleanExpired(ctx_, minutes(30)).expired, 0) << "idle exactly as long as allowed";
  clock_.advance(seconds(1));
  EXPECT_EQ(store->cleanExpired(ctx_, minutes(30)).expired, 1);
}

TEST_F(ConcurrencyTest, TheExpiryTaskRunsOnItsIntervalAndLogsWhatItDid) {
  auto store = open(milliseconds(5));
  ASSERT_TRUE(store->create(ctx_, session("adv_a", kStart)));
  ASSERT_TRUE(store->create(ctx_, session("adv_b", kStart)));
  ASSERT_TRUE(store->create(ctx_, session("adv_held", kStart)));
  // Taken before the clock moves; otherwise a tick could expire this session together with the
  // other two.
  auto lock = store->tryLock("adv_held");
  ASSERT_TRUE(lock);
  // A single step makes both free sessions overdue at once, so one pass takes them and logs "2
  // sessions".
  clock_.advance(minutes(31));
  // The tick runs on another thread, so its log line is awaited before the states are read.
  ASSERT_TRUE(log_.waitFor("quenra: advisor cleanup expired 2 sessions"));
  EXPECT_EQ(state("adv_a"), "expired");
  EXPECT_EQ(state("adv_b"), "expired");
  EXPECT_EQ(state("adv_held"), "active") << "a held session waits for a later tick";

  lock->release();
  ASSERT_TRUE(log_.waitFor("quenra: advisor cleanup expired 1 session"));
  EXPECT_EQ(state("adv_held"), "expired");

  // Makes the following passes fail; the failure has to reach the log, since a background task has
  // no caller to return it to.
  RawDB(file_).exec("DROP TABLE advisor_sessions");
  ASSERT_TRUE(log_.waitFor("quenra: advisor cleanup failed: advisor clean expired query: no such table: advisor_sessions"));
  EXPECT_TRUE(store->shutdown());
  for (const auto& line : log_.lines()) EXPECT_EQ(line.rfind("quenra: advisor cleanup ", 0), 0u) << line;
}

TEST_F(ConcurrencyTest, AStoreWithTheDefaultIntervalShutsDownWithoutWaitingForATick) {
  auto store = open();  // five minutes between ticks
  ASSERT_TRUE(store->create(ctx_, session("adv_a", kStart)));
  // The shutdown must wake the task from its wait. If it did not, this test would take minutes
  // instead of failing an expectation.
  EXPECT_TRUE(store->shutdown());
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace concurrency_tests
}  // namespace quenra::advisor
