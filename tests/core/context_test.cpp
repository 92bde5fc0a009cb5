#include "core/context.h"

#include <atomic>
#include <future>
#include <thread>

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
  cancelParent();
  EXPECT_TRUE(sibling.done());
  EXPECT_TRUE(sibling.err().error().is(ErrCanceled));
  EXPECT_FALSE(root.done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::background().withCancel();
  cancel();
  auto [child, c2] = parent.withCancel();
  EXPECT_TRUE(child.done());
}

TEST(Context, DeadlineEndsWaitAndCallbacks) {
  auto [ctx, cancel] = Context::background().withTimeout(50ms);
  std::promise<void> called;
  auto calledFuture = called.get_future();
  ctx.onDone([&] { called.set_value(); });
  auto start = std::chrono::steady_clock::now();
  ctx.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(ctx.err().error().is(ErrDeadlineExceeded));
  // The callback runs on the timer thread right after the deadline.
  EXPECT_EQ(calledFuture.wait_for(30s), std::future_status::ready);
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Context::background().withTimeout(1h);
  auto [child, c2] = parent.withTimeout(2h);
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
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_FALSE(Context::background().waitFor(1ms));
}
