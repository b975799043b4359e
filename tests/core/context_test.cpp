/*
 * Tests a tree of cancellable contexts: a child made by withCancel, withTimeout or withDeadline
 * ends when its parent ends, and the first reason to reach a context is the one err() keeps.
 * Callbacks given to onCancel belong to a CancelRegistration, and the tests fix when they run, on
 * which thread, and what release() guarantees. Tests of short timeouts wait with a generous 5s
 * bound, so a slow machine delays them instead of failing them. The closing tests race
 * registration, release and cancellation between threads and count callback runs after joining.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quenra {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Folds state and reason into one string, so a single comparison checks both. A context without an
// error gives "<live>", which differs from every end reason used in these tests.
std::string errText(const Context& ctx) {
  auto e = ctx.err();
  return e ? e->text() : "<live>";
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.waitFor(1ms));

  // Cancelling the shared root by mistake must not end every context of the process.
  int calls = 0;
  // The registration needs a name: a discarded one would be destroyed at once and drop the
  // callback, and calls == 0 would then prove nothing.
  auto reg = bg.onCancel([&] { ++calls; });
  bg.cancel();
  bg.cancelWith(Error::plain("x"));
  EXPECT_FALSE(bg.done());
  // A child of an ended parent is born ended, so a fresh live child shows that the shared root
  // kept no trace of the two cancel calls.
  EXPECT_FALSE(Context::background().withCancel().done());
  EXPECT_EQ(calls, 0);
}

TEST(Context, CancelCascadesToChildrenAndGrandchildren) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  // The one-hour limits here and below cannot pass during the test, so only the cascade from root
  // can end these contexts.
  Context sibling = root.withTimeout(1h);
  Context grandchild = child.withCancel();
  Context great = grandchild.withDeadline(Clock::now() + 1h);

  Context unrelated = Context::background().withCancel();
  child.withCancel().cancel();  // a child's end does not reach up
  EXPECT_FALSE(child.done());

  root.cancel();
  for (const Context* c : {&root, &child, &sibling, &grandchild, &great}) {
    EXPECT_EQ(errText(*c), "context canceled");
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(c->err()->is(Sentinel::Canceled));
    // A zero wait is a poll: it returns true for an ended context without blocking.
    EXPECT_TRUE(c->waitFor(0ms));
  }
  EXPECT_FALSE(unrelated.done());

  root.cancelWith(Error::plain("later reason"));  // the first reason stays
  EXPECT_EQ(errText(root), "context canceled");
}

TEST(Context, CancelWithReasonReachesDescendants) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  // The grandchild has a deadline of its own, which shows that the reason handed down is reported
  // and not the deadline text.
  Context grandchild = child.withTimeout(1h);
  root.cancelWith(Error::plain("server shutting down"));
  EXPECT_EQ(errText(child), "server shutting down");
  EXPECT_EQ(errText(grandchild), "server shutting down");
}

TEST(Context, ChildOfEndedParentEndsAtOnceWithParentsReason) {
  Context parent = Context::background().withCancel();
  parent.cancelWith(Error::plain("gone"));
  // The last child has two reasons to end at birth, the parent's and a deadline one second in the
  // past. The parent's must win.
  const Context children[] = {parent.withCancel(), parent.withTimeout(1h), parent.withDeadline(Clock::now() - 1s)};
  for (const auto& c : children) EXPECT_EQ(errText(c), "gone");

  Context expired = Context::background().withTimeout(1ms);
  ASSERT_TRUE(expired.waitFor(5s));
  // This child never had a timeout; the deadline text can only come from its expired parent.
  EXPECT_EQ(errText(expired.withCancel()), "context deadline exceeded");
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  auto start = Clock::now();
  Context ctx = Context::background().withTimeout(20ms);
  // Atomic because the timer thread writes it while this thread polls it.
  std::atomic<bool> fired{false};
  auto reg = ctx.onCancel([&] { fired = true; });
  // A true result says only that the context ended, not that its callbacks have run, so fired is
  // polled further down instead of being checked here.
  ASSERT_TRUE(ctx.waitFor(5s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
  EXPECT_TRUE(ctx.err()->is(Sentinel::DeadlineExceeded));
  EXPECT_TRUE(ctx.err()->isCancellation());

  // The callback runs on the timer thread; give it the same generous bound.
  for (auto until = Clock::now() + 5s; !fired && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, PassedDeadlineEndsAtOnce) {
  Context ctx = Context::background().withDeadline(Clock::now() - 1ms);
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
  int calls = 0;
  auto reg = ctx.onCancel([&] { ++calls; });
  // No waiting is needed: on an ended context onCancel runs the callback before it returns, on the
  // calling thread, which is also why a plain int will do.
  EXPECT_EQ(calls, 1);
}

TEST(Context, ParentsEarlierDeadlineWins) {
  Context parent = Context::background().withTimeout(1h);
  ASSERT_TRUE(parent.deadline());
  // The effective deadline is the earlier of the requested one and the parent's. Asking for 10h
  // under a 1h parent gives exactly the parent's time point, while the 1min request further down
  // moves the deadline forward.
  Context later = parent.withTimeout(10h);
  EXPECT_EQ(later.deadline(), parent.deadline());
  Context plain = parent.withCancel();
  EXPECT_EQ(plain.deadline(), parent.deadline());
  Context earlier = parent.withTimeout(1min);
  ASSERT_TRUE(earlier.deadline());
  EXPECT_LT(*earlier.deadline(), *parent.deadline());
  EXPECT_FALSE(later.done());

  // A child whose own (later) deadline was ignored still ends when the parent's passes.
  Context shortParent = Context::background().withTimeout(20ms);
  Context longChild = shortParent.withTimeout(1h);
  ASSERT_TRUE(longChild.waitFor(5s));
  EXPECT_EQ(errText(longChild), "context deadline exceeded");
}

// A context that ended, or that nothing refers to any more, leaves the timer's watch at once
// instead of holding its memory until its deadline.
TEST(Context, OnlyLiveDeadlinesAreWatched) {
  // The count covers the whole process, so each expectation is relative to this starting value.
  const size_t before = Context::watchedDeadlines();
  std::vector<Context> kept;
  for (int i = 0; i < 1000; ++i) {
    Context ctx = Context::background().withTimeout(1h);
    // Of the 1000 contexts, 334 are cancelled here, 333 are kept alive by the vector, and the
    // remaining 333 lose their last reference at the end of the loop body. Only the kept 333 may
    // still be watched.
    if (i % 3 == 0) ctx.cancel();
    if (i % 3 == 1) kept.push_back(ctx);
  }
  EXPECT_EQ(Context::watchedDeadlines(), before + kept.size());

  Context parent = Context::background().withCancel();
  for (int i = 0; i < 100; ++i) kept.push_back(parent.withTimeout(1h));
  parent.cancel();  // ends the children with it
  // The vector now holds 433 contexts, but the 100 children ended with their parent. Ending alone
  // must take them off the watch, even though they are still referenced, which leaves before +
  // 333.
  EXPECT_EQ(Context::watchedDeadlines(), before + kept.size() - 100);
  kept.clear();
  // Here the opposite holds: the 333 live contexts leave the watch only because their last
  // references are gone.
  EXPECT_EQ(Context::watchedDeadlines(), before);

  // With the timer asleep until a later deadline, or one that ended, an earlier one still fires.
  Context later = Context::background().withTimeout(1h);
  Context::background().withTimeout(2h).cancel();
  std::atomic<bool> fired{false};
  Context soon = Context::background().withTimeout(20ms);
  auto reg = soon.onCancel([&] { fired = true; });
  for (auto until = Clock::now() + 5s; !fired && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, HugeTimeoutsMeanNever) {
  // Adding the largest duration to the current time overflows and could land in the past, which
  // would end the context at once. The deadline must stay far in the future instead, here more
  // than 100 years away.
  Context ctx = Context::background().withTimeout(Clock::duration::max());
  EXPECT_FALSE(ctx.done());
  ASSERT_TRUE(ctx.deadline());
  EXPECT_GT(*ctx.deadline(), Clock::now() + 24h * 365 * 100);
  EXPECT_FALSE(ctx.withTimeout(Clock::duration::max() - 1ns).done());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  // The wait limit has the same overflow risk. This call has to block until the thread cancels
  // about 10ms later; giving up early would return false.
  EXPECT_TRUE(ctx.waitFor(Clock::duration::max()));
  t.join();
  EXPECT_TRUE(ctx.waitFor(Clock::duration::max()));
}

TEST(ContextOnCancel, RunsOnceEvenWhenCancelledTwice) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls{0};
  auto reg = ctx.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  ctx.cancel();
  ctx.cancel();
  ctx.cancelWith(Error::plain("again"));
  EXPECT_EQ(calls, 1);
  // Releasing after the callback has run is allowed and must not run it a second time.
  reg.release();
  EXPECT_EQ(calls, 1);
}

TEST(ContextOnCancel, RunsImmediatelyOnThisThreadWhenAlreadyEnded) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  std::thread::id ranOn;
  int calls = 0;
  auto reg = ctx.onCancel([&] {
    ++calls;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextOnCancel, DoesNotRunAfterRelease) {
  Context ctx = Context::background().withCancel();
  // One counter for each way a registration can go: released explicitly, destroyed at the end of a
  // scope, or moved to another owner.
  int released = 0, destroyed = 0, kept = 0;
  auto regReleased = ctx.onCancel([&] { ++released; });
  { auto regDestroyed = ctx.onCancel([&] { ++destroyed; }); }
  auto regKept = ctx.onCancel([&] { ++kept; });
  regReleased.release();
  regReleased.release();  // twice is harmless
  // The move hands over the duty to unregister. The emptied regKept must not drop the callback
  // when it is destroyed.
  CancelRegistration moved = std::move(regKept);
  ctx.cancel();
  EXPECT_EQ(released, 0);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(kept, 1) << "a moved registration stays registered";
}

// The guarantee lets an owner destroy whatever the callback captured as soon as release() returns.
// The 50ms sleep holds the callback open long enough for the two to overlap.
TEST(ContextOnCancel, ReleaseWaitsForARunningCallback) {
  Context ctx = Context::background().withCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  // Called only after started is set, so the callback is already running on the other thread and
  // release() has to wait for it instead of merely unregistering it.
  reg.release();
  EXPECT_TRUE(finished) << "release() returned while the callback was still running";
  canceller.join();
}

TEST(ContextOnCancel, CallbackMayReleaseAndCancelOnItsOwnContext) {
  // A callback that tears down its owner (dropping registrations, cancelling again) must not
  // wait for itself.
  Context ctx = Context::background().withCancel();
  // Held by pointer so that the callback can destroy the registration itself. self is declared
  // before its onCancel call so that the lambda can refer to it.
  auto other = std::make_unique<CancelRegistration>();
  CancelRegistration self;
  int calls = 0;
  *other = ctx.onCancel([] {});
  self = ctx.onCancel([&] {
    ++calls;
    other.reset();
    self.release();
    ctx.cancel();
    ctx.cancelWith(Error::plain("x"));
    // The context has already ended, so this nested callback runs at once, inside the outer one.
    // That makes the expected count 2: one outer run and one late run.
    auto late = ctx.onCancel([&] { ++calls; });
  });
  std::thread canceller([&] { ctx.cancel(); });
  // Joining first makes it safe to read the plain int, and a callback waiting for itself would
  // show up here as a hang.
  canceller.join();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(errText(ctx), "context canceled");
}

TEST(ContextOnCancel, CallbackMayCancelItsChildren) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  std::atomic<int> childCalls{0};
  auto childReg = child.onCancel([&] { ++childCalls; });
  // Passes only if the parent's callbacks run before its end is handed down. The child then
  // already has its own reason, the cascade leaves that in place, and the child's callback still
  // runs just once.
  auto reg = parent.onCancel([&] { child.cancelWith(Error::plain("by parent callback")); });
  parent.cancel();
  EXPECT_EQ(errText(child), "by parent callback");
  EXPECT_EQ(childCalls, 1);
}

TEST(Context, WaitForTimesOutOnALiveContext) {
  Context ctx = Context::background().withCancel();
  // Running out of time returns false and leaves the context alive, so the unbounded wait() that
  // follows still has something to wait for.
  EXPECT_FALSE(ctx.waitFor(5ms));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  ctx.wait();
  EXPECT_TRUE(ctx.done());
  t.join();
}

TEST(ContextConcurrency, ManyThreadsRegisterReleaseAndCancel) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  // Lives on the heap because the callback keeps its raw address, which must stay valid while the
  // owning pointers move into and within the vectors.
  struct Item {
    explicit Item(Context c) : ctx(std::move(c)) {}
    Context ctx;
    CancelRegistration reg;
    std::atomic<int> ran{0};
    bool released = false;
    int ranAtRelease = 0;
  };
  Context parent = Context::background().withCancel();
  std::vector<std::vector<std::unique_ptr<Item>>> items(kThreads);
  std::atomic<int> progress{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every fifth context gets a timeout of 0 to 600 microseconds: i = 4 gives 400, i = 14
        // gives 0. These may end by their own timer, by the parent, or before a callback is
        // registered.
        Context ctx = (i % 5 == 4) ? parent.withTimeout(std::chrono::microseconds(i % 7 * 100)) : parent.withCancel();
        auto item = std::make_unique<Item>(ctx);
        Item* raw = item.get();
        item->reg = ctx.onCancel([raw] { raw->ran.fetch_add(1); });
        switch (i % 5) {
          case 0: ctx.cancel(); break;
          case 1:
            item->reg.release();
            item->released = true;
            // No run can begin or still be going once release() has returned, so this value is
            // final: 0 if the release came first, 1 if an end beat it.
            item->ranAtRelease = item->ran.load();
            break;
          // Ending a child leaves the item's own context alone, which then waits for the parent's
          // cancel.
          case 2: ctx.withCancel().cancel(); break;
          case 3: (void)ctx.waitFor(0ms); break;
          default: break;
        }
        // The outer vector has its full size before the threads start, and each thread appends
        // only to its own slot, so no lock is needed.
        items[t].push_back(std::move(item));
        progress.fetch_add(1);
      }
    });
  }
  while (progress.load() < kThreads * kPerThread / 2) std::this_thread::yield();
  // Comes once at least 1200 of the 2400 items exist, so the cancel meets finished items, items in
  // the making and, usually, some created under an ended parent.
  parent.cancel();
  for (auto& th : threads) th.join();

  for (const auto& perThread : items) {
    for (const auto& item : perThread) {
      EXPECT_TRUE(item->ctx.done());
      if (item->released) {
        EXPECT_EQ(item->ran.load(), item->ranAtRelease) << "ran after release";
        EXPECT_LE(item->ran.load(), 1);
      } else {
        // Whichever route ended the context, an unreleased callback runs exactly once.
        EXPECT_EQ(item->ran.load(), 1);
      }
    }
  }
}

TEST(ContextConcurrency, ManyThreadsCancelOneContext) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::background().withCancel();
    std::atomic<int> calls{0};
    std::vector<CancelRegistration> regs;
    for (int i = 0; i < 10; ++i) regs.push_back(ctx.onCancel([&] { calls.fetch_add(1); }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.cancel(); });
    for (auto& th : threads) th.join();
    // Four threads cancel the same context, yet each of the 10 callbacks runs once, giving 10 and
    // not 40. Joining every thread first ensures the one that ran them has finished.
    EXPECT_EQ(calls.load(), 10);
  }
}

}  // namespace
}  // namespace quenra
