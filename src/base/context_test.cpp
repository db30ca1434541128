/*
 * Exercises cancellation trees, deadlines, waits and callback registrations, partly with real
 * threads and short sleeps. Timing checks use lower bounds near the requested time and a loose 10
 * s upper bound, so a slow machine passes while a wait that ran its full hour fails. The replaced
 * global operator new and delete keep one process-wide count of live allocations, which the
 * long-lived-parent test reads before and after its loop.
 */
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Live heap allocations of this test binary, to show that dropped children leave nothing
// behind in a long-lived parent.
namespace {
// Threads allocate concurrently, so the counter is atomic; relaxed order suffices because it
// guards no other data.
std::atomic<long> g_live_allocations{0};
}  // namespace

// operator new must not return null, while malloc(0) may, so a request for 0 bytes asks for 1. The
// default array forms call this one and are counted too.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
// Deleting null is legal and was never counted, so it must leave the counter alone.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_allocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace edge {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.deadline_exceeded());
  EXPECT_TRUE(bg.wait_for(1ms));
}

TEST(Context, CancelPropagatesFromParentToChildrenOnly) {
  Context root = Context::background();
  Context parent = root.with_cancel();
  Context child = parent.with_cancel();
  // The one-hour deadline stays far off, so this context can only end through the cancel passed
  // down from its ancestors.
  Context grandchild = child.with_timeout(1h);
  Context sibling = root.with_cancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done()) << "ending a child must not end its parent";

  parent.cancel();
  parent.cancel();  // idempotent
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_FALSE(root.done());

  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_EQ(c->err().message(), "context canceled");
    EXPECT_TRUE(c->err().is(Context::canceled_error()));
    EXPECT_FALSE(c->deadline_exceeded());
  }
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  Context parent = Context::background().with_cancel();
  parent.cancel();
  Context child = parent.with_cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().message(), "context canceled");
  // The wait tests the cancelled flag before it sleeps, so the hour is never spent.
  EXPECT_FALSE(child.wait_for(1h));
}

TEST(Context, DeadlineEndsTheContextAndWaitReturnsEarly) {
  Context ctx = Context::background().with_timeout(30ms);
  auto start = Clock::now();
  EXPECT_FALSE(ctx.wait_for(1h));
  auto waited = Clock::now() - start;
  // The deadline was fixed before `start` was read, so slightly less than 30 ms may remain; the
  // bound of 25 ms allows for that.
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.deadline_exceeded());
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err().is(Context::deadline_error()));
  EXPECT_FALSE(ctx.err().is(Context::canceled_error()));
}

TEST(Context, WaitForReturnsTrueWhenTheTimePasses) {
  Context ctx = Context::background().with_timeout(1h);
  auto start = Clock::now();
  EXPECT_TRUE(ctx.wait_for(20ms));
  // Here `start` is read before wait_for computes its end time, so the full 20 ms can be demanded.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.wait_until(Clock::now() - 1s)) << "a time already past needs no wait";
}

TEST(Context, WaitReturnsEarlyOnCancelFromAnotherThread) {
  Context parent = Context::background().with_cancel();
  Context child = parent.with_timeout(1h);
  auto start = Clock::now();
  // The lambda copies the handle, which shares its state with `parent`; the cancel runs the
  // child's cancel on this thread and wakes the waiter. The jthread joins when the test ends.
  std::jthread canceller([parent] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  EXPECT_FALSE(child.wait_for(1h));
  EXPECT_LT(Clock::now() - start, 10s);
  child.wait();  // already ended: returns at once
  EXPECT_EQ(child.err().message(), "context canceled");
}

TEST(Context, DeadlineIsTheEarlierOfParentAndOwn) {
  Context bg = Context::background();
  Context parent = bg.with_timeout(1h);
  Context shorter = parent.with_timeout(10ms);
  Context longer = parent.with_timeout(2h);
  ASSERT_TRUE(parent.deadline() && shorter.deadline() && longer.deadline());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  // with_deadline replaces the inherited deadline only by an earlier one, so the request for 2 h
  // leaves the parent's 1 h point unchanged and the two compare exactly equal.
  EXPECT_EQ(*longer.deadline(), *parent.deadline());
  EXPECT_EQ(*parent.with_cancel().deadline(), *parent.deadline());

  // A parent's passing deadline ends its children too.
  Context quick = bg.with_timeout(10ms);
  // Nothing runs in the parent when its deadline passes; the child ends because it copied that
  // time point when it was made.
  Context child = quick.with_cancel();
  child.wait();
  EXPECT_EQ(child.err().message(), "context deadline exceeded");
}

TEST(Context, FirstEndWins) {
  // Cancelled after its deadline passed: still "deadline exceeded" (a command that timed out
  // reports the timeout even when its session ends right after).
  Context parent = Context::background().with_cancel();
  // cancel() records whether the deadline had passed at that moment, and err() then reads the
  // record instead of the clock. Waiting first makes it true here; in the second half the cancel
  // comes first, so sleeping past the 5 ms changes nothing.
  Context ctx = parent.with_timeout(5ms);
  ctx.wait();
  parent.cancel();
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.deadline_exceeded());

  // Cancelled before its deadline: "canceled", also once the deadline has passed.
  Context early = Context::background().with_timeout(5ms);
  early.cancel();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(early.err().message(), "context canceled");
  EXPECT_FALSE(early.deadline_exceeded());
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  Context parent = Context::background().with_cancel();
  Context ctx = parent.with_cancel();
  int direct = 0;
  int dropped = 0;
  int moved = 0;
  int replaced = 0;
  auto r1 = ctx.on_cancel([&] { ++direct; });
  {
    auto r2 = ctx.on_cancel([&] { ++dropped; });
  }
  Context::Registration r3;
  {
    auto tmp = ctx.on_cancel([&] { ++moved; });
    // The move empties `tmp`, so its destructor at the closing brace unregisters nothing and the
    // callback now lives as long as `r3`.
    r3 = std::move(tmp);
  }
  auto r4 = ctx.on_cancel([&] { ++replaced; });
  // The new callback is registered before the assignment drops the old one, so both are briefly in
  // place.
  r4 = ctx.on_cancel([] {});  // the old registration is dropped by the assignment

  parent.cancel();  // reaches ctx through the parent
  // This second cancel finds the context already cancelled and returns, which is why `direct`
  // stays at 1.
  ctx.cancel();
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(replaced, 0);

  int late = 0;
  auto r5 = ctx.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs the callback at once";
}

TEST(Context, OnCancelIsNotCalledByADeadline) {
  Context ctx = Context::background().with_timeout(5ms);
  bool called = false;
  // The registration must stay in a named variable: a discarded one would unregister at once, and
  // `called` would stay false for the wrong reason.
  auto r = ctx.on_cancel([&] { called = true; });
  ctx.wait();
  EXPECT_TRUE(ctx.done());
  EXPECT_FALSE(called);
}

TEST(Context, CallbackMayUseContextsWhileCancelling) {
  Context ctx = Context::background().with_cancel();
  // Callbacks run in order of registration, so this one has finished and left the map when the
  // next callback drops `other`; the drop finds nothing to erase or wait for.
  Context::Registration other = ctx.on_cancel([] {});
  bool child_done = false;
  auto r = ctx.on_cancel([&] {
    other = Context::Registration();  // dropping a registration from inside a callback
    // The context's mutex is released while a callback runs, otherwise with_cancel would deadlock
    // here. The cancelled flag is already set, so the child is born ended.
    child_done = ctx.with_cancel().done();
  });
  ctx.cancel();
  EXPECT_TRUE(child_done);
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  // The callback closes something the registering code owns; once the Registration is gone
  // that object may be destroyed, so the callback must have finished by then.
  Context ctx = Context::background().with_cancel();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The unique_ptr lets the test drop the registration at a chosen moment, after `started` is seen
  // and normally within the callback's 100 ms sleep.
  auto reg = std::make_unique<Context::Registration>(ctx.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::jthread canceller([ctx] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  // Blocks until the callback returns on the other thread; without that wait `finished` would most
  // likely still be false below.
  reg.reset();
  EXPECT_TRUE(finished);
}

TEST(Context, DroppedChildrenLeaveNothingInALongLivedParent) {
  Context parent = Context::background().with_cancel();
  { Context warm = parent.with_timeout(1s); }
  // The baseline is read after one warm-up child, so allocations made only on first use are not
  // counted as growth.
  long before = g_live_allocations.load();
  for (int i = 0; i < 5000; ++i) {
    Context child = parent.with_timeout(1h);
    Context grandchild = child.with_cancel();
    auto reg = grandchild.on_cancel([] {});
  }
  long after = g_live_allocations.load();
  // One callback left behind per round would add at least 5000 allocations; the margin of 10 only
  // absorbs unrelated ones.
  EXPECT_LT(after - before, 10) << "children still registered with the parent";
  parent.cancel();
}

TEST(Context, ConcurrentCancelsAndReads) {
  Context root = Context::background().with_cancel();
  std::vector<Context> children;
  for (int i = 0; i < 8; ++i) children.push_back(root.with_cancel());
  std::atomic<int> calls{0};
  // Declared after `calls`, so the registrations are dropped before the counter their callbacks
  // refer to.
  std::vector<Context::Registration> regs;
  for (auto& c : children) regs.push_back(c.on_cancel([&] { calls.fetch_add(1); }));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // Threads 0 and 2 race to cancel the root while 1 and 3 wait on the children; the loser
        // returns at once, perhaps before the winner has run the callbacks.
        if (i % 2 == 0) {
          root.cancel();
        } else {
          for (auto& c : children) {
            c.wait();
            (void)c.err();
          }
        }
      });
    }
  }
  // Read only after the inner scope has joined the threads, since wait() can return before a
  // child's callback has run. Exactly 8 means one call per child despite two cancels.
  EXPECT_EQ(calls.load(), 8);
}

}  // namespace
}  // namespace edge
