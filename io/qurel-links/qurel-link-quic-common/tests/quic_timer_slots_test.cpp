// The choice between a connection's two timers: a stream's pacing deadlines come and go on one
// while the far deadline stays armed on the other, and a timer always fires no later than the
// last deadline asked for.
#include "engine/timer_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

namespace {

using qurel::links::quic::detail::TimerSlots;

std::uint64_t sooner(const TimerSlots& slots) { return std::min(slots.armed(0), slots.armed(1)); }

// The pattern of a stream of writes: the sender's data runs out (the loss-detection deadline),
// the next write's pacing gap comes, fires, and the data runs out again with the loss deadline
// moved later. The far deadline is armed once and never re-armed or cancelled meanwhile.
TEST(QuicTimerSlots, PacingGapsComeAndGoWhileTheFarDeadlineStaysArmed) {
  TimerSlots slots;
  const auto far = slots.arm(25'000'000);
  ASSERT_TRUE(far.has_value());
  for (std::uint64_t message = 0; message < 4; ++message) {
    const std::uint64_t gap = 1'000'000 + message * 300'000;
    const auto pacing = slots.arm(gap);
    ASSERT_TRUE(pacing.has_value());
    EXPECT_NE(*pacing, *far) << message;
    EXPECT_TRUE(slots.fire(*pacing, gap));
    EXPECT_FALSE(slots.arm(25'000'000 + message * 1'000'000).has_value()) << "a far deadline that moved later";
    EXPECT_EQ(slots.armed(*far), 25'000'000U);
  }
  // The far timer fires early: the slot is free and the next far deadline takes it again.
  EXPECT_TRUE(slots.fire(*far, 25'000'000));
  EXPECT_TRUE(slots.arm(28'000'000).has_value());
}

TEST(QuicTimerSlots, ASoonerDeadlineThanBothReplacesTheLaterAndStaleFiringsAreIgnored) {
  TimerSlots slots;
  const auto a = slots.arm(100);
  const auto b = slots.arm(50);
  ASSERT_TRUE(a && b);
  ASSERT_NE(*a, *b);
  const auto c = slots.arm(20);  // replaces the one armed at 100, keeps 50
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, *a);
  EXPECT_EQ(slots.armed(*b), 50U);
  EXPECT_FALSE(slots.fire(*a, 100));  // the replaced arming's late completion
  EXPECT_EQ(slots.armed(*a), 20U);
  EXPECT_FALSE(slots.arm(50).has_value());
  EXPECT_FALSE(slots.fire(2, 20));  // no such slot
  slots.clear();
  EXPECT_EQ(sooner(slots), TimerSlots::kUnarmed);
}

// Random deadlines and firings: after every arm, a timer fires no later than the deadline.
TEST(QuicTimerSlots, ATimerAlwaysFiresNoLaterThanTheLastDeadline) {
  std::mt19937_64 random(7);
  TimerSlots slots;
  for (int step = 0; step < 10'000; ++step) {
    if (random() % 3 == 0) {
      const std::size_t slot = random() % TimerSlots::kCount;
      const std::uint64_t armed = slots.armed(slot);
      if (armed != TimerSlots::kUnarmed) {
        EXPECT_TRUE(slots.fire(slot, armed));
      }
    }
    const std::uint64_t deadline = random() % 1'000;
    const std::uint64_t before = sooner(slots);
    const auto slot = slots.arm(deadline);
    EXPECT_EQ(slot.has_value(), deadline < before) << step;
    ASSERT_LE(sooner(slots), deadline) << step;
  }
}

}  // namespace
