/*
 * Checks a bounded queue between threads: offer reports a refusal where it might have waited, and
 * receive waits until an item, a close, an ended context or a timeout.
 */
#include "core/channel.h"

#include <thread>

#include <gtest/gtest.h>

using namespace norvane::core;
using namespace std::chrono_literals;

TEST(Channel, OfferIsNonBlockingAndBounded) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.offer(1));
  EXPECT_TRUE(ch.offer(2));
  EXPECT_FALSE(ch.offer(3));  // full: dropped
  EXPECT_EQ(*ch.receive(), 1);
  EXPECT_TRUE(ch.offer(4));
  EXPECT_EQ(*ch.receive(), 2);
  EXPECT_EQ(*ch.receive(), 4);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<std::string> ch(4);
  ch.offer("a");
  ch.close();
  EXPECT_FALSE(ch.offer("b"));
  EXPECT_EQ(*ch.receive(), "a");
  EXPECT_FALSE(ch.receive().has_value());
}

TEST(Channel, ReceiveWakesOnCloseFromOtherThread) {
  Channel<int> ch(1);
  std::jthread t([&] {
    // Gives the receive below time to block first, so that the close has to wake it.
    std::this_thread::sleep_for(20ms);
    ch.close();
  });
  EXPECT_FALSE(ch.receive().has_value());
}

TEST(Channel, ReceiveHonoursContextAndTimeout) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  // The channel is empty and still open, so only the ended context can make this return.
  EXPECT_FALSE(ch.receive(ctx).has_value());
  EXPECT_FALSE(ch.receive(Context::background(), 10ms).has_value());
  ch.offer(5);
  EXPECT_EQ(*ch.receive(Context::background(), 10ms), 5);
}
