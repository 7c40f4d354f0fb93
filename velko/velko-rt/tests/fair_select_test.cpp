#include <velko/rt/fair_select.hpp>

#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/sync/channel.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace fair_select_test {
namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::sync::Channel;
using qurel::sync::Watch;
using velko::rt::FairSelect;
using velko::rt::IntervalBranch;
using velko::rt::ItemBranch;
using velko::rt::LatestBranch;
using velko::rt::WatchBranch;

// Runs `task` on `io` until it ends; fails the test on an escaped exception.
void run(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
    EXPECT_EQ(e, nullptr);
    done = true;
  });
  io.restart();
  io.run();
  EXPECT_TRUE(done);
}

TEST(FairSelect, TwoAlwaysReadyChannelsShareThePassesEvenly) {
  constexpr int kPasses = 10000;
  asio::io_context io;
  auto [tx_a, rx_a] = Channel<int>::make(kPasses);
  auto [tx_b, rx_b] = Channel<int>::make(kPasses);
  for (int i = 0; i < kPasses; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(i));
  }
  ItemBranch a(rx_a);
  ItemBranch b(rx_b);
  FairSelect select({a, b}, FairSelect::Order::random, 7);
  int served_a = 0;
  run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kPasses; ++i) {
      auto index = co_await select.next();
      if (*index == 0) {
        EXPECT_EQ(a.take().value(), served_a++);
      } else {
        (void)b.take().value();
      }
    }
  }());
  EXPECT_GE(served_a, kPasses * 40 / 100);
  EXPECT_LE(served_a, kPasses * 60 / 100);
  EXPECT_EQ(select.passes(), std::uint64_t{kPasses});
}

TEST(FairSelect, ABiasedSelectServesTheFirstReadyBranchInItsOrder) {
  asio::io_context io;
  auto [tx_a, rx_a] = Channel<int>::make(4);
  auto [tx_b, rx_b] = Channel<int>::make(4);
  ASSERT_TRUE(tx_a.try_send(1));
  ASSERT_TRUE(tx_b.try_send(2));
  ASSERT_TRUE(tx_b.try_send(3));
  ItemBranch a(rx_a);
  ItemBranch b(rx_b);
  FairSelect select({a, b}, FairSelect::Order::biased);
  std::vector<int> got;
  run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto index = co_await select.next();
      got.push_back(*index == 0 ? a.take().value() : b.take().value());
    }
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// Items from another thread raced against an interval: every item arrives once, in order,
// whether the interval is always due (0 ms) or parks the select between ticks (1 ms).
TEST(FairSelect, ItemsRacedAgainstAnIntervalAllArriveOnceEach) {
  constexpr int kItems = 10000;
  for (auto period : {0ms, 1ms}) {
    SCOPED_TRACE(period.count());
    asio::io_context io;
    auto [tx, rx] = Channel<int>::make(16);
    ItemBranch items(rx);
    IntervalBranch ticks(io.get_executor(), period);
    FairSelect select({items, ticks}, FairSelect::Order::random, 11);
    std::jthread producer([tx = std::move(tx)] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send_blocking(i, std::stop_token()));
    });
    std::vector<int> got;
    std::uint64_t tick_count = 0;
    run(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto index = co_await select.next();
        if (*index == 1) {
          ticks.take();
          ++tick_count;
          continue;
        }
        auto item = items.take();
        if (!item) co_return;  // the producer is done
        got.push_back(*item);
      }
    }());
    ASSERT_EQ(got.size(), std::size_t{kItems});
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
    EXPECT_GT(tick_count, 0U);
  }
}

TEST(FairSelect, AWatchWhoseSendersAreGoneReportsClosedOnceAndIsNoLongerWaitedOn) {
  asio::io_context io;
  auto [stop_tx, stop_rx] = Watch<bool>::make(false);
  auto [tx, rx] = Channel<int>::make(4);
  WatchBranch<bool> stop(stop_rx);
  ItemBranch items(rx);
  FairSelect select({stop, items});
  std::vector<std::string> events;
  // Named: the coroutine refers to the lambda, which must outlive it.
  auto loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto index = co_await select.next();
      if (!index) co_return;
      if (*index == 0) {
        auto value = stop.take();
        events.push_back(value ? (*value ? "stop true" : "stop false") : "stop closed");
      } else {
        auto item = items.take();
        events.push_back(item ? "item " + std::to_string(*item) : "items closed");
      }
    }
  };
  asio::co_spawn(io, loop(), [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  io.poll();
  EXPECT_TRUE(events.empty());
  stop_tx.send_replace(true);
  { auto gone = std::move(stop_tx); }
  io.restart();
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"stop true", "stop closed"}));
  const auto passes_after_close = select.passes();
  io.restart();
  io.poll();
  EXPECT_EQ(select.passes(), passes_after_close) << "parked, not spinning on the closed watch";
  ASSERT_TRUE(tx.try_send(5));
  io.restart();
  io.poll();
  EXPECT_EQ(events.back(), "item 5");
  EXPECT_LE(select.passes(), passes_after_close + 2);
  { auto gone = std::move(tx); }
  io.restart();
  io.run();  // the channel reports closed, leaves, and next() ends with nothing left
  EXPECT_EQ(events.back(), "items closed");
}

TEST(FairSelect, AFifoBranchGivesItsItemsInOrderThenClosedOnce) {
  asio::io_context io;
  auto [callback, fifo] = qurel::into_handler<int>(qurel::FifoChannel{4});
  ItemBranch items(fifo);
  FairSelect select({items});
  std::vector<int> got;
  bool closed = false;
  auto loop = [&]() -> asio::awaitable<void> {
    while (auto index = co_await select.next()) {
      auto item = items.take();
      if (!item) {
        closed = item.error().is<qurel::FifoChannelClosed>();
      } else {
        got.push_back(*item);
      }
    }
  };
  asio::co_spawn(io, loop(), [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  io.poll();
  callback.call(1);
  callback.call(2);
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  { auto gone = std::move(callback); }
  io.restart();
  io.run();
  EXPECT_TRUE(closed);
}

qurel::links::QuicStats record(std::uint64_t connection, std::chrono::steady_clock::time_point at) {
  qurel::links::QuicStats stats;
  stats.connection_id = connection;
  stats.sampled_at = at;
  return stats;
}

// The registry is process-wide: these connection ids are this test's own.
constexpr std::uint64_t kConnection = 0x5e1ec7'0001;

// Spawns `task` on `io` with an abort signal of the test's own; `done` once it ended (by the
// abort, which it must not swallow).
void spawn_abortable(asio::io_context& io, asio::cancellation_signal& abort, asio::awaitable<void> task, bool& aborted) {
  asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(abort.slot(), [&aborted](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& error) {
                     aborted = error.code() == asio::error::operation_aborted;
                   }
                 }));
}

TEST(FairSelect, AStatisticsBranchServesEachPublicationOnce) {
  asio::io_context io;
  auto subscriber = qurel::links::stats::subscribe();
  LatestBranch stats(subscriber);
  FairSelect select({stats});
  std::vector<qurel::links::QuicStats> served;
  asio::cancellation_signal abort;
  bool aborted = false;
  auto loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      (void)co_await select.next();
      served.push_back(stats.take());
    }
  };
  spawn_abortable(io, abort, loop(), aborted);
  const auto start = std::chrono::steady_clock::now();
  std::vector<qurel::links::QuicStats> published;
  for (int i = 0; i < 5; ++i) {
    published.push_back(record(kConnection + (i % 2), start + std::chrono::milliseconds(i)));
    qurel::links::stats::publish(published.back());
    io.restart();
    io.poll();
  }
  qurel::links::stats::remove(kConnection);
  qurel::links::stats::remove(kConnection + 1);
  EXPECT_EQ(served, published);
  const auto passes = select.passes();
  io.restart();
  io.poll();
  EXPECT_EQ(select.passes(), passes);
  abort.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  EXPECT_TRUE(aborted);
}

TEST(FairSelect, AnAbortEndsASelectParkedOnTheStatisticsInsteadOfSpinning) {
  asio::io_context io;
  auto subscriber = qurel::links::stats::subscribe();
  LatestBranch stats(subscriber);
  FairSelect select({stats});
  asio::cancellation_signal abort;
  bool aborted = false;
  auto loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      (void)co_await select.next();
      (void)stats.take();
    }
  };
  spawn_abortable(io, abort, loop(), aborted);
  io.poll();
  const auto passes = select.passes();
  abort.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_LE(select.passes(), passes + 1);
}

}  // namespace
}  // namespace fair_select_test
