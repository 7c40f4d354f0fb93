#include <qurel/sync/watch.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace watch_test {
namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::sync::Watch;
using qurel::sync::WatchClosed;

// Spawns `task` on `io` and runs it until it completes or parks.
void start(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  io.restart();
  io.poll();
}

// Records every wake-up of changed() with the value then current, until the watch closes.
asio::awaitable<void> follow(Watch<int>::Receiver& rx, std::vector<int>& seen, bool& closed) {
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) {
      closed = changed.error().is<WatchClosed>();
      co_return;
    }
    seen.push_back(rx.borrow_and_update());
  }
}

TEST(Watch, TwoQuickSendsGiveOneWakeUpWithTheNewestValueThenClosedOnceTheLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  std::vector<int> seen;
  bool closed = false;
  start(io, follow(rx, seen, closed));  // parks: the initial value counts as seen
  EXPECT_TRUE(seen.empty());
  std::optional<Watch<int>::Sender> copy(tx);
  tx.send_replace(1);
  EXPECT_EQ(copy->send_replace(2), 1);
  io.restart();
  io.poll();
  EXPECT_EQ(seen, (std::vector<int>{2}));
  { auto gone = std::move(tx); }
  io.restart();
  io.poll();
  EXPECT_FALSE(closed);  // a copy of the sender is still there
  copy.reset();
  io.restart();
  io.poll();
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen, (std::vector<int>{2}));
}

TEST(Watch, AVersionSentBeforeTheCloseIsStillReportedFirst) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  tx.send_replace(5);
  { auto gone = std::move(tx); }
  std::vector<int> seen;
  bool closed = false;
  start(io, follow(rx, seen, closed));
  EXPECT_EQ(seen, (std::vector<int>{5}));
  EXPECT_TRUE(closed);
}

TEST(Watch, SendIfReceiversStoresNothingWithoutAReceiver) {
  auto [tx, rx] = Watch<int>::make(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send_if_receivers(2));
  EXPECT_EQ(tx.borrow(), 1);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_FALSE(late.has_changed());  // subscribing counts the current value as seen
  EXPECT_TRUE(tx.send_if_receivers(3));
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_update(), 3);
  EXPECT_FALSE(late.has_changed());
}

TEST(Watch, ACopiedReceiverStartsAtTheVersionItsSourceSaw) {
  auto [tx, rx] = Watch<int>::make(0);
  tx.send_replace(1);
  auto unseen_copy = rx;  // copied before rx saw version 1
  rx.mark_seen();
  auto seen_copy = rx;
  EXPECT_TRUE(unseen_copy.has_changed());
  EXPECT_FALSE(seen_copy.has_changed());
  EXPECT_EQ(tx.receiver_count(), 3u);
  tx.send_replace(2);
  EXPECT_TRUE(seen_copy.has_changed());
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, ACancelledChangedLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  bool timer_won = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, 1ms);
    auto winner = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
    timer_won = winner.index() == 1;
  }, [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  io.run();
  ASSERT_TRUE(timer_won);
  tx.send_replace(7);
  std::optional<int> seen;
  start(io, [&]() -> asio::awaitable<void> {
    if (co_await rx.changed()) seen = rx.borrow();
  }());
  EXPECT_EQ(seen, 7);
}

TEST(Watch, AReceiverOnAnotherThreadEndsOnTheLastValueAndSeesValuesInOrder) {
  constexpr int kSends = 20000;
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  std::vector<int> seen;
  bool closed = false;
  asio::co_spawn(io, follow(rx, seen, closed), [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  std::thread receiving([&io] { io.run(); });
  for (int i = 1; i <= kSends; ++i) tx.send_replace(i);
  { auto gone = std::move(tx); }
  receiving.join();
  EXPECT_TRUE(closed);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kSends);  // the last send is never missed
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
}

}  // namespace
}  // namespace watch_test
