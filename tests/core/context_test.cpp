/*
 * Checks contexts that end by cancellation or deadline. An end passes down to children but not up
 * to the parent, and the first cause stays readable through err(). Waiters wake and onDone
 * callbacks run when a context ends; a deadline's callbacks come from a timer thread, so tests
 * wait for them separately from the context itself.
 */
#include "core/context.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace norvane::core;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  auto root = Context::background();
  auto [parent, cancelParent] = root.withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [sibling, cancelSibling] = parent.withCancel();
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  // The sibling ends through its parent, and reports the same cause as a direct cancel.
  cancelParent();
  EXPECT_TRUE(sibling.done());
  EXPECT_TRUE(sibling.err().error().is(ErrCanceled));
  EXPECT_FALSE(root.done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::background().withCancel();
  cancel();
  // The parent's end came before this child existed, so it has to be noticed at creation.
  auto [child, c2] = parent.withCancel();
  EXPECT_TRUE(child.done());
}

TEST(Context, DeadlineEndsWaitAndCallbacks) {
  // Timed from before the context is made: its deadline runs from there.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::background().withTimeout(50ms);
  std::promise<void> called;
  auto calledFuture = called.get_future();
  ctx.onDone([&] { called.set_value(); });
  ctx.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_TRUE(ctx.err().error().is(ErrDeadlineExceeded));
  // The callback runs on the timer thread right after the deadline.
  EXPECT_EQ(calledFuture.wait_for(30s), std::future_status::ready);
}

// Every deadline fires on time and in its order, whatever the order the
// contexts were made in; a context that ends first never fires.
TEST(Context, DeadlinesFireInTheirOwnOrder) {
  // Made first with the farthest deadline, so the timer has to turn to nearer ones that arrive
  // while it already has this one pending.
  auto [late, c0] = Context::background().withTimeout(1h);
  struct Case {
    std::chrono::milliseconds after;
    bool cancelFirst;
  };
  const std::vector<Case> cases = {{120ms, false}, {40ms, false}, {80ms, true}, {10ms, false}, {60ms, false}};
  std::mutex mu;
  std::vector<int> fired;
  std::vector<std::pair<Context, std::function<void()>>> made;
  auto start = Context::Clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    made.push_back(Context::background().withTimeout(cases[i].after));
    // Captures i by value, since the callback runs after the loop has moved on.
    made.back().first.onDone([&, i] {
      std::lock_guard lk(mu);
      fired.push_back(static_cast<int>(i));
    });
  }
  // Ends index 2 ahead of its 80 ms, so it comes first in fired where its deadline would have put
  // it fourth.
  made[2].second();
  for (auto& [ctx, cancel] : made) ctx.wait();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].cancelFirst) {
      EXPECT_TRUE(made[i].first.err().error().is(ErrCanceled));
    } else {
      EXPECT_TRUE(made[i].first.err().error().is(ErrDeadlineExceeded));
    }
  }
  // The last wait ends with the 120 ms context; the bound leaves 5 ms of slack.
  EXPECT_GE(Context::Clock::now() - start, 115ms);
  // The callbacks all ran (on the timer or, for the cancelled one, at once).
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lk(mu);
      // A context may count as ended slightly before its callback has run, so this polls for up to
      // 30 seconds, releasing the lock between looks so that callbacks can append.
      if (fired.size() == cases.size()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  // The cancelled one, then those of 10, 40, 60 and 120 ms by index.
  EXPECT_EQ(fired, (std::vector<int>{2, 3, 1, 4, 0}));
  EXPECT_FALSE(late.done());
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Context::background().withTimeout(1h);
  auto [child, c2] = parent.withTimeout(2h);
  // Asking for two hours under a one-hour parent gives exactly the parent's deadline.
  EXPECT_EQ(child.deadline(), parent.deadline());
  auto [shorter, c3] = parent.withTimeout(1min);
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
}

TEST(Context, WaitForReturnsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // True means the context ended within the time, false that the time ran out; the background
  // context has nothing to end it.
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_FALSE(Context::background().waitFor(1ms));
}
