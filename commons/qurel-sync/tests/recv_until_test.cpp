#include <qurel/sync/channel.hpp>
#include <qurel/sync/interval.hpp>
#include <qurel/sync/recv_until.hpp>
#include <qurel/sync/tick_or_item.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace recv_until_test {
namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::sync::Channel;
using qurel::sync::ChannelClosed;
using qurel::sync::Interval;
using qurel::sync::MissedTick;
using Clock = std::chrono::steady_clock;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    EXPECT_EQ(e, nullptr);
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// A receive_until outcome as text: the item, "nothing" or "closed".
std::string outcome(const qurel::QResult<std::optional<int>>& r) {
  if (!r) return r.error().is<ChannelClosed>() ? "closed" : r.error().to_string();
  return *r ? std::to_string(**r) : "nothing";
}

TEST(RecvUntil, GivesAnItemNothingAtTheDeadlineOrClosed) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(2);
  EXPECT_EQ(outcome(run(io, rx.receive_until(Clock::now() + 1ms))), "nothing");
  ASSERT_TRUE(tx.try_send(4));
  EXPECT_EQ(outcome(run(io, rx.receive_until(Clock::now() + 1h))), "4");
  // The generic form gives what the receive gave.
  ASSERT_TRUE(tx.try_send(5));
  auto item = run(io, qurel::sync::recv_until(rx, Clock::now() + 1h));
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, 5);
  { auto gone = std::move(tx); }
  EXPECT_EQ(outcome(run(io, rx.receive_until(Clock::now() + 1h))), "closed");
}

TEST(RecvUntil, AWaitingReceiveGetsAnItemSentFromAnotherThreadBeforeTheDeadline) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(1);
  std::jthread sending([tx = tx] { EXPECT_TRUE(tx.try_send(9)); });
  EXPECT_EQ(outcome(run(io, rx.receive_until(Clock::now() + 1h))), "9");
}

// A producer thread sends kItems while a coroutine receives with a deadline that has always
// passed already, so that nearly every receive races its deadline.
constexpr int kItems = 10000;

void produce(Channel<int>::Sender tx) {
  for (int i = 0; i < kItems; ++i) {
    while (!tx.try_send(i)) std::this_thread::yield();
  }
}

TEST(RecvUntil, AZeroDeadlineRacedAgainstTenThousandSendsLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(16);
  std::vector<int> got;
  std::jthread producing(produce, std::move(tx));
  run(io, [&]() -> asio::awaitable<bool> {
    for (;;) {
      auto received = co_await qurel::sync::recv_until(rx, Clock::now());
      if (!received) continue;  // the deadline won
      if (!*received) co_return true;
      got.push_back(**received);
    }
  }());
  ASSERT_EQ(got.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  }

TEST(TickOrItem, RacedAgainstTenThousandSendsLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(16);
  std::vector<int> got;
  int ticks = 0;
  std::jthread producing(produce, std::move(tx));
  run(io, [&]() -> asio::awaitable<bool> {
    Interval interval(co_await asio::this_coro::executor, 20us, MissedTick::skip);
    auto waiting = qurel::sync::tick_or_item(interval, rx);
    for (;;) {
      auto event = co_await waiting.next();
      if (event.index() == 0) {
        ++ticks;
        continue;
      }
      auto& item = std::get<1>(event);
      if (!item) co_return true;
      got.push_back(*item);
    }
  }());
  EXPECT_GE(ticks, 1);  // the first tick is at once
  ASSERT_EQ(got.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  }

TEST(TickOrItem, AnItemThatCompletesAfterTheTickWonIsKeptForTheNextCall) {
  asio::io_context io;
  int started = 0;
  // A receive that cannot be cancelled and completes after the interval's first tick, which
  // is due at once: the tick wins, the item still arrives.
  auto receive = [&]() -> asio::awaitable<int> {
    ++started;
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 42;
  };
  auto events = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    Interval interval(co_await asio::this_coro::executor, 1h);
    qurel::sync::TickOrItem waiting(interval, receive);
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto event = co_await waiting.next();
      seen.push_back(event.index() == 0 ? "tick" : std::to_string(std::get<1>(event)));
    }
    co_return seen;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"tick", "42"}));
  EXPECT_EQ(started, 1);  // the second event came from the stash, not from a new receive
}

}  // namespace
}  // namespace recv_until_test
