#include <qurel/task/deadline_driver.hpp>
#include <qurel/task/deadline_queue.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::task::DeadlineQueue;
using qurel::task::DeadlineTimer;
using qurel::task::DeadlineWake;
using Clock = std::chrono::steady_clock;
using Queue = DeadlineQueue<int>;

// The queue's rules with a fake now: each row queues deadlines (offsets from a fixed origin, in
// the order given), some of whose keys have ended, then takes what is due at `now`.
TEST(DeadlineQueue, OrderPruneAndEndedKeys) {
  struct Add {
    int at_ms;
    int key;
  };
  struct Row {
    std::string name;
    std::vector<Add> adds;
    // The keys still pending; `live` is their number.
    std::set<int> pending;
    int now_ms;
    std::vector<int> fired;
    std::size_t left;
    std::optional<int> next_ms;
  };
  std::vector<Row> rows{
      {"earliest first, the rest left queued", {{30, 3}, {10, 1}, {20, 2}}, {1, 2, 3}, 25, {1, 2}, 1, 30},
      {"a deadline at now is due", {{10, 1}}, {1}, 10, {1}, 0, std::nullopt},
      {"nothing due yet", {{10, 1}}, {1}, 9, {}, 1, 10},
      {"equal deadlines by key", {{10, 2}, {10, 1}}, {1, 2}, 10, {1, 2}, 0, std::nullopt},
      {"an ended key never fires but leaves the queue", {{10, 1}, {20, 2}}, {2}, 30, {2}, 0, std::nullopt},
      {"an ended key still counts for next_deadline", {{10, 1}, {20, 2}}, {2}, 0, {}, 2, 10},
  };
  // Prune, one key live: 34 ended deadlines stay (below 2 * 1 + 32 until the 34th), the add
  // after them drops them all first.
  Row prune{"the add at 2 * live + 32 drops the ended", {}, {100}, 0, {}, 1, 1000};
  for (int i = 0; i < 34; ++i) prune.adds.push_back({i + 1, i});
  prune.adds.push_back({1000, 100});
  rows.push_back(prune);
  // The same with every key pending: nothing is dropped.
  Row kept = prune;
  kept.name = "nothing pending is dropped";
  for (int i = 0; i < 34; ++i) kept.pending.insert(i);
  kept.left = 35;
  kept.next_ms = 1;
  rows.push_back(kept);

  const Clock::time_point origin = Clock::now();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Queue queue;
    auto pending = [&](const Queue::Entry& e) { return row.pending.contains(e.key); };
    for (const Add& add : row.adds) {
      queue.add({origin + std::chrono::milliseconds(add.at_ms), add.key}, row.pending.size(), pending);
    }
    std::vector<int> fired;
    for (const Queue::Entry& e : queue.take_due(origin + std::chrono::milliseconds(row.now_ms), pending)) {
      fired.push_back(e.key);
    }
    EXPECT_EQ(fired, row.fired);
    EXPECT_EQ(queue.size(), row.left);
    std::optional<Clock::time_point> next = queue.next_deadline();
    if (row.next_ms) {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, origin + std::chrono::milliseconds(*row.next_ms));
    } else {
      EXPECT_FALSE(next.has_value());
    }
  }
}

TEST(DeadlineQueue, DeadlineAfterNeverPassesTheClocksRange) {
  EXPECT_EQ(qurel::task::deadline_after(std::chrono::milliseconds::max()), Clock::time_point::max());
  const Clock::time_point before = Clock::now();
  const Clock::time_point at = qurel::task::deadline_after(50ms);
  EXPECT_GE(at, before + 50ms);
  EXPECT_LE(at, Clock::now() + 50ms);
}

// A queue and its wake under one lock, served by one driver on an io_context run by the test
// thread: everything here runs on that thread, so the owner's lock is not needed.
struct Served {
  Queue queue;
  DeadlineWake wake;
  std::vector<int> fired;
  int drivers = 0;
  asio::io_context io;

  void add(Clock::time_point at, int key) {
    queue.add({at, key}, 1, [](const Queue::Entry&) { return true; });
    if (wake.wake_for(at)) start();
  }
  void start() {
    ++drivers;
    auto turn = [this](DeadlineTimer& timer) -> std::function<void()> {
      auto due = timer.take_due(wake, queue, Clock::now(), [](const Queue::Entry&) { return true; });
      if (!due) return [] {};
      return [this, due = std::move(*due)] {
        for (const Queue::Entry& e : due) fired.push_back(e.key);
      };
    };
    asio::co_spawn(io,
                   qurel::task::drive_deadlines(
                       turn, [](asio::steady_timer& timer) { return qurel::task::sleep_until_expiry(timer); }),
                   asio::detached);
  }
  // Runs the io_context until `done` holds; false when it ran out of work first, or when no
  // handler ran for 10 s (the driver slept through what it should have woken for).
  bool run_until(const std::function<bool()>& done) {
    // A driver that ended left the io_context without work, which stops it.
    if (io.stopped()) io.restart();
    while (!done()) {
      if (io.run_one_for(10s) == 0) return false;
    }
    return true;
  }
};

TEST(DeadlineDriver, AnEarlierDeadlineWakesTheSleepingDriver) {
  Served s;
  // The driver starts with the first deadline and goes to sleep until it, an hour away.
  s.add(Clock::now() + 1h, 1);
  EXPECT_EQ(s.drivers, 1);
  s.io.poll();
  ASSERT_TRUE(s.fired.empty());
  // One due now, once the driver sleeps: it must wake for it, not after the hour.
  s.add(Clock::now(), 2);
  EXPECT_EQ(s.drivers, 1) << "a running driver is woken, not doubled";
  ASSERT_TRUE(s.run_until([&] { return !s.fired.empty(); }));
  EXPECT_EQ(s.fired, std::vector<int>{2});
  EXPECT_TRUE(s.wake.running()) << "the hour-away deadline is still served";
}

TEST(DeadlineDriver, EndsWhenTheQueueRunsDryAndTheNextDeadlineStartsAnother) {
  Served s;
  s.add(Clock::now(), 1);
  ASSERT_TRUE(s.run_until([&] { return !s.wake.running(); }));
  EXPECT_EQ(s.fired, std::vector<int>{1});
  EXPECT_EQ(s.io.poll(), 0u) << "the driver ended: no work is left";
  s.add(Clock::now(), 2);
  EXPECT_EQ(s.drivers, 2);
  ASSERT_TRUE(s.run_until([&] { return !s.wake.running(); }));
  EXPECT_EQ(s.fired, (std::vector<int>{1, 2}));
}

}  // namespace
