#include <qurel/sync/interval.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <vector>

namespace interval_test {
namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::sync::Interval;
using qurel::sync::MissedTick;
using qurel::sync::next_deadline;
using Clock = std::chrono::steady_clock;

// A consumer took the first tick (at the start) on time and comes back at `now`: the ticks
// it then gets back to back, and the deadline of the next one.
struct Caught {
  std::vector<Clock::duration> fired;  // since the start
  Clock::duration next;
};

Caught come_back(MissedTick policy, Clock::duration period, Clock::duration now) {
  const Clock::time_point start{};
  Caught out;
  Clock::time_point due = next_deadline(start, period, start, start, policy);
  while (due <= start + now) {
    out.fired.push_back(due - start);
    due = next_deadline(start, period, due, start + now, policy);
  }
  out.next = due - start;
  return out;
}

TEST(Interval, ScheduleOfMissedTicks) {
  struct Row {
    const char* name;
    MissedTick policy;
    Clock::duration now;
    std::vector<Clock::duration> fired;
    Clock::duration next;
  };
  const std::vector<Row> rows = {
      {.name = "burst, 350 ms late: three ticks at once", .policy = MissedTick::burst, .now = 350ms,
       .fired = {100ms, 200ms, 300ms}, .next = 400ms},
      {.name = "skip, 350 ms late: one tick, then the 400 ms grid point", .policy = MissedTick::skip,
       .now = 350ms, .fired = {100ms}, .next = 400ms},
      {.name = "skip, back exactly on a grid point", .policy = MissedTick::skip, .now = 400ms, .fired = {100ms},
       .next = 500ms},
      {.name = "skip, on time", .policy = MissedTick::skip, .now = 100ms, .fired = {100ms}, .next = 200ms},
      {.name = "burst, a little late", .policy = MissedTick::burst, .now = 150ms, .fired = {100ms}, .next = 200ms},
      {.name = "early: nothing yet", .policy = MissedTick::skip, .now = 50ms, .fired = {}, .next = 100ms},
  };
  for (const Row& row : rows) {
    const Caught caught = come_back(row.policy, 100ms, row.now);
    EXPECT_EQ(caught.fired, row.fired) << row.name;
    EXPECT_EQ(caught.next, row.next) << row.name;
  }
}

// Runs `task` on a fresh io_context to its end.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  io.run();
}

TEST(Interval, TheFirstTickIsTheStartItself) {
  const Clock::time_point before = Clock::now();
  Clock::time_point first{};
  Clock::time_point after{};
  run([&]() -> asio::awaitable<void> {
    // An hour's period: a first tick that waited for one would never come.
    Interval interval(co_await asio::this_coro::executor, 1h);
    first = co_await interval.tick();
    after = Clock::now();
  }());
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
}

TEST(Interval, LaterTicksWaitForTheirDeadline) {
  std::vector<Clock::time_point> ticks;
  Clock::time_point after_second{};
  run([&]() -> asio::awaitable<void> {
    Interval interval(co_await asio::this_coro::executor, 10ms);
    ticks.push_back(co_await interval.tick());
    ticks.push_back(co_await interval.tick());
    after_second = Clock::now();
  }());
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1] - ticks[0], 10ms);
  EXPECT_GE(after_second, ticks[1]);
}

}  // namespace
}  // namespace interval_test
