#include <qurel/transport/internal/common/timeout_tracker.hpp>

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/sync/event.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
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

// A clock that moves only when the test moves it. The test sees the timer task's sleeps, so
// it can wait until the task has handled every deadline that passed.
class ManualClock {
 public:
  explicit ManualClock(time_point start) : now_(start) {}

  TimerClock clock() {
    return {.now = [this] { return now(); },
            .sleep_until = [this](time_point deadline) { return sleep_until(this, deadline); }};
  }

  time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Moves the time and wakes the sleeps that are due.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (auto& [id, sleeper] : sleepers_) {
      if (sleeper.deadline <= now_) (void)sleeper.notifier.notify();
    }
  }

  // Waits until a sleep for a deadline still ahead has begun: the timer task then handled
  // every deadline up to now. False when none begins in `limit` (the bound only ends a test
  // that fails).
  bool wait_for_sleeper(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& [id, sleeper] : sleepers_) {
        if (sleeper.deadline > now_) return true;
      }
      return false;
    });
  }

  // Waits until nobody sleeps on the clock (a cancelled sleep leaves at once).
  bool wait_no_sleepers(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_.empty(); });
  }

 private:
  struct Sleeper {
    time_point deadline;
    sync::event::Notifier notifier;
  };

  // Parameters, not captures: the frame must not point into a callable that may be gone.
  static asio::awaitable<void> sleep_until(ManualClock* self, time_point deadline) {
    auto [notifier, waiter] = sync::event::make();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(self->mutex_);
      if (self->now_ >= deadline) co_return;
      id = self->next_id_++;
      self->sleepers_.emplace(id, Sleeper{deadline, std::move(notifier)});
      self->changed_.notify_all();
    }
    struct Leave {
      ManualClock* self;
      std::uint64_t id;
      ~Leave() {
        std::lock_guard lock(self->mutex_);
        self->sleepers_.erase(id);
        self->changed_.notify_all();
      }
    } leave{self, id};
    (void)co_await waiter.wait_async();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
};

// The thin driver, on a runtime pool and a manual clock.
class TimeoutTrackerTest : public ::testing::Test {
 protected:
  // Whether the tracker expires within `limit` of real time. The clock stands still meanwhile,
  // so a pending expiry shows at once and no new one can come.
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

  TimeoutTracker start(std::chrono::milliseconds timeout) {
    TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Rx, timeout, clock_.clock());
    EXPECT_TRUE(clock_.wait_for_sleeper());
    return tracker;
  }

  // Moves the clock, then waits until the timer task has handled the deadlines passed.
  void advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    ASSERT_TRUE(clock_.wait_for_sleeper());
  }

  // The timer tasks run on the process's pool: a dropped tracker's task must have left the
  // clock before the clock goes.
  void TearDown() override { EXPECT_TRUE(clock_.wait_no_sleepers()); }

  ManualClock clock_{time_point{} + 1h};
  link_test::TestRuntime rt_{2};
};

// Long enough never to decide a passing test; a pending expiry completes at once.
constexpr std::chrono::milliseconds kPending = 30s;
// A wait that cannot see an expiry while the clock stands still.
constexpr std::chrono::milliseconds kBrief = 50ms;

TEST_F(TimeoutTrackerTest, ExpiriesNobodyConsumedCollapseIntoOne) {
  const TimeoutTracker tracker = start(200ms);
  advance(200ms);
  advance(200ms);  // two expiries, at 200 and 400 ms
  EXPECT_TRUE(expires_within(tracker, kPending));
  EXPECT_FALSE(expires_within(tracker, kBrief));  // the next one comes at 600 ms
  advance(200ms);
  EXPECT_TRUE(expires_within(tracker, kPending));
}

TEST_F(TimeoutTrackerTest, ResetsKeepItFromExpiring) {
  const TimeoutTracker tracker = start(300ms);
  for (int i = 0; i < 6; ++i) {
    clock_.advance(50ms);
    tracker.reset();
  }
  ASSERT_TRUE(clock_.wait_for_sleeper());
  EXPECT_FALSE(expires_within(tracker, kBrief));
  advance(300ms);  // a whole timeout after the last reset
  EXPECT_TRUE(expires_within(tracker, kPending));
}

TEST_F(TimeoutTrackerTest, DroppingAHandleStopsTheTimer) {
  const TimeoutTracker tracker = start(20ms);
  { const TimeoutTracker copy = tracker; }
  ASSERT_TRUE(clock_.wait_no_sleepers());
  clock_.advance(1s);
  EXPECT_FALSE(expires_within(tracker, kBrief));
}

TEST_F(TimeoutTrackerTest, ZeroTimeoutHasAlwaysExpired) {
  const TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Rx, 0ms, clock_.clock());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(expires_within(tracker, kPending));
  EXPECT_EQ(tracker.timeout(), 0ms);
}

}  // namespace
