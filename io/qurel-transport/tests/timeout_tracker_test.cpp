#include <qurel/transport/internal/common/timeout_tracker.hpp>

#include <qurel/link_test/test_runtime.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::transport;
using namespace std::chrono_literals;
using time_point = TimeoutRule::time_point;

// Drives the rule the way the timer task does, on a fake time: it wakes at each deadline,
// and resets happen at the given offsets. Returns the offsets of the expiries before `until`.
std::vector<std::chrono::milliseconds> expiries(std::chrono::milliseconds timeout,
                                                std::vector<std::chrono::milliseconds> resets,
                                                std::chrono::milliseconds until) {
  const time_point t0 = time_point{} + 1h;
  TimeoutRule rule(timeout, t0);
  std::vector<std::chrono::milliseconds> out;
  std::size_t next_reset = 0;
  for (time_point deadline = rule.next_deadline(); deadline - t0 <= until; deadline = rule.next_deadline()) {
    while (next_reset < resets.size() && t0 + resets[next_reset] <= deadline) rule.reset(t0 + resets[next_reset++]);
    if (rule.on_deadline(deadline)) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - t0));
  }
  return out;
}

TEST(TimeoutRule, ExpiresOnlyAfterAWholeTimeoutWithoutReset) {
  struct Row {
    const char* name;
    std::vector<std::chrono::milliseconds> resets;
    std::vector<std::chrono::milliseconds> expected;
  };
  const std::vector<Row> rows = {
      {"NoReset", {}, {100ms, 200ms, 300ms, 400ms}},
      {"ResetsEveryHalfTimeout", {50ms, 100ms, 150ms, 200ms, 250ms, 300ms, 350ms, 400ms}, {}},
      {"ResetJustBeforeTheDeadlineMovesIt", {99ms}, {199ms, 299ms, 399ms}},
      {"ResetsThenSilence", {60ms, 120ms}, {220ms, 320ms, 420ms}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(expiries(100ms, row.resets, 430ms), row.expected) << row.name;
  }
}

// The thin driver, on a runtime pool and the real clock.
class TimeoutTrackerTest : public ::testing::Test {
 protected:
  // Whether the tracker expires within `limit`.
  bool expires_within(const TimeoutTracker& tracker, std::chrono::milliseconds limit) {
    return rt_.block_on([&]() -> asio::awaitable<bool> {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, limit);
      auto [order, failure, ec] =
          co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, tracker.expired(), asio::deferred),
                                                            timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)failure;
      (void)ec;
      co_return order[0] == 0;
    }());
  }

  link_test::TestRuntime rt_{2};
};

TEST_F(TimeoutTrackerTest, ExpiriesNobodyConsumedCollapseIntoOne) {
  const TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Rx, 200ms);
  std::this_thread::sleep_for(500ms);  // two expiries, at 200 and 400 ms
  EXPECT_TRUE(expires_within(tracker, 0ms));
  EXPECT_FALSE(expires_within(tracker, 50ms));  // the next one comes at 600 ms
  EXPECT_TRUE(expires_within(tracker, 2s));
}

TEST_F(TimeoutTrackerTest, ResetsKeepItFromExpiring) {
  const TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Rx, 300ms);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(50ms);
    tracker.reset();
  }
  EXPECT_FALSE(expires_within(tracker, 100ms));
}

TEST_F(TimeoutTrackerTest, DroppingAHandleStopsTheTimer) {
  const TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Rx, 20ms);
  { const TimeoutTracker copy = tracker; }
  EXPECT_FALSE(expires_within(tracker, 200ms));
}

TEST_F(TimeoutTrackerTest, ZeroTimeoutHasAlwaysExpired) {
  const TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Rx, 0ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(expires_within(tracker, 0ms));
  EXPECT_EQ(tracker.timeout(), 0ms);
}

}  // namespace
