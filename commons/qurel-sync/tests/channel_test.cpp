#include <qurel/sync/channel.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace channel_test {
namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::QResult;
using qurel::sync::Channel;
using qurel::sync::ChannelClosed;

// Spawns `task` on `io` and runs it until it completes or parks.
void start(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  io.restart();
  io.poll();
}

template <class T>
bool is_closed(const QResult<T>& r) {
  return !r && r.error().template is<ChannelClosed>();
}

// A try_receive outcome as text: the item, "empty" or "closed".
std::string outcome(const QResult<std::optional<int>>& r) {
  if (!r) return is_closed(r) ? "closed" : r.error().to_string();
  return *r ? std::to_string(**r) : "empty";
}

// An awaited send whose outcome lands in `sent` (parameters, not lambda captures: the
// coroutine outlives the expression that starts it).
template <class T>
asio::awaitable<void> send(typename Channel<T>::Sender tx, T item, std::optional<bool>& sent) {
  sent = co_await tx.send(std::move(item));
}

// Receives until the channel closes.
asio::awaitable<void> drain(Channel<int>::Receiver& rx, std::vector<int>& out, bool& closed) {
  for (;;) {
    auto item = co_await rx.receive();
    if (!item) {
      closed = is_closed(item);
      co_return;
    }
    out.push_back(*item);
  }
}

TEST(Channel, TheLastSendersDestructionClosesItAfterTheQueuedItems) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(4);
  std::optional<Channel<int>::Sender> copy(tx);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(copy->try_send(2));
  { auto gone = std::move(tx); }
  std::vector<int> got;
  bool closed = false;
  start(io, drain(rx, got, closed));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(closed);  // a copy still sends
  ASSERT_TRUE(copy->try_send(3));
  copy.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(closed);
  EXPECT_EQ(outcome(rx.try_receive()), "closed");
}

TEST(Channel, TrySendOnAFullChannelFailsAtOnceAndTryReceiveTellsEmptyFromClosed) {
  auto [tx, rx] = Channel<int>::make(2);
  EXPECT_EQ(outcome(rx.try_receive()), "empty");
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(outcome(rx.try_receive()), "1");
  EXPECT_TRUE(tx.try_send(3));
  { auto gone = std::move(tx); }
  EXPECT_EQ(outcome(rx.try_receive()), "2");
  EXPECT_EQ(outcome(rx.try_receive()), "3");
  EXPECT_EQ(outcome(rx.try_receive()), "closed");
}

TEST(Channel, AnAwaitedSendWaitsForRoomAndResumesWhenTheReceiverTakesAnItem) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(1);
  ASSERT_TRUE(tx.try_send(1));
  std::optional<bool> sent;
  start(io, send(tx, 2, sent));
  EXPECT_FALSE(sent.has_value());
  EXPECT_EQ(outcome(rx.try_receive()), "1");
  io.restart();
  io.poll();
  EXPECT_EQ(sent, true);
  EXPECT_EQ(outcome(rx.try_receive()), "2");
}

TEST(Channel, ACancelledReceiveTakesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(1);
  bool timer_won = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, 1ms);
    auto winner = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    timer_won = winner.index() == 1;
  }, [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  io.run();
  ASSERT_TRUE(timer_won);
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(outcome(rx.try_receive()), "7");
}

TEST(Channel, WhenTheReceiverGoesQueuedItemsAreDroppedAndEverySendFails) {
  asio::io_context io;
  auto [tx, rx] = Channel<std::shared_ptr<int>>::make(1);
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(item));
  std::optional<bool> sent;
  start(io, send(tx, std::make_shared<int>(2), sent));
  EXPECT_FALSE(sent.has_value());
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1);  // dropped with the receiver
  io.restart();
  io.poll();
  EXPECT_EQ(sent, false);
  EXPECT_FALSE(tx.try_send(item));
}

TEST(Channel, ItemsFromThreadsOutsideAnyRuntimeArriveOnceEachInEachSendersOrder) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 5000;
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(8);
  std::vector<int> got;
  bool closed = false;
  asio::co_spawn(io, drain(rx, got, closed), [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  std::thread receiving([&io] { io.run(); });
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([s, tx = tx] {
        for (int i = 0; i < kPerSender; ++i) {
          while (!tx.try_send(s * kPerSender + i)) std::this_thread::yield();
        }
      });
    }
    { auto gone = std::move(tx); }
  }
  receiving.join();
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), std::size_t{kSenders * kPerSender});
  std::vector<int> next(kSenders);
  for (int v : got) {
    const int s = v / kPerSender;
    ASSERT_EQ(v % kPerSender, next[s]) << "sender " << s;
    ++next[s];
  }
}

}  // namespace
}  // namespace channel_test
