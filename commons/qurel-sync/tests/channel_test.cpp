#include <qurel/sync/channel.hpp>
#include <qurel/sync/watch.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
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

// The forms for plain OS threads. Each blocking call runs on a thread of its own (std::async),
// and the main thread makes the event it waits for; whether the call had parked by then or
// not, the outcome must be the same.
struct ThreadFormCase {
  const char* name;
  std::function<void()> run;
};

const ThreadFormCase kThreadFormCases[] = {
    {.name = "a blocking receive returns nothing at its deadline",
     .run =
         [] {
           auto [tx, rx] = Channel<int>::make(1);
           const auto deadline = Channel<int>::Clock::now() + 20ms;
           EXPECT_EQ(outcome(rx.receive_blocking(deadline)), "empty");
           EXPECT_GE(Channel<int>::Clock::now(), deadline);
         }},
    {.name = "a blocking receive gets an item sent while it waits",
     .run =
         [] {
           auto [tx, rx] = Channel<int>::make(1);
           auto got = std::async(std::launch::async, [&rx] { return outcome(rx.receive_blocking(std::nullopt)); });
           ASSERT_TRUE(tx.try_send(5));
           EXPECT_EQ(got.get(), "5");
         }},
    {.name = "a blocking receive reports closed after the queued items once the last sender goes",
     .run =
         [] {
           auto [tx, rx] = Channel<int>::make(2);
           ASSERT_TRUE(tx.try_send(1));
           { auto gone = std::move(tx); }
           EXPECT_EQ(outcome(rx.receive_blocking(std::nullopt)), "1");
           EXPECT_EQ(outcome(rx.receive_blocking(std::nullopt)), "closed");
           auto [tx2, rx2] = Channel<int>::make(1);
           auto got = std::async(std::launch::async, [&rx2] { return outcome(rx2.receive_blocking(std::nullopt)); });
           { auto gone = std::move(tx2); }
           EXPECT_EQ(got.get(), "closed");
         }},
    {.name = "a blocking send on a full channel gives up on a stop request and drops its item",
     .run =
         [] {
           auto [tx, rx] = Channel<std::shared_ptr<int>>::make(1);
           ASSERT_TRUE(tx.try_send(std::make_shared<int>(1)));
           auto item = std::make_shared<int>(2);
           std::stop_source stop;
           auto sent = std::async(std::launch::async, [&] { return tx.send_blocking(item, stop.get_token()); });
           stop.request_stop();
           EXPECT_FALSE(sent.get());
           EXPECT_EQ(item.use_count(), 1);
           EXPECT_EQ(*rx.try_receive()->value(), 1);
           EXPECT_FALSE(rx.try_receive()->has_value());
         }},
    {.name = "a blocking send on a full channel gives up when the receiver goes",
     .run =
         [] {
           auto [tx, rx] = Channel<int>::make(1);
           ASSERT_TRUE(tx.try_send(1));
           auto sent = std::async(std::launch::async, [&tx] { return tx.send_blocking(2, std::stop_token()); });
           { auto gone = std::move(rx); }
           EXPECT_FALSE(sent.get());
         }},
    {.name = "a blocking send on a full channel queues its item once room appears",
     .run =
         [] {
           auto [tx, rx] = Channel<int>::make(1);
           ASSERT_TRUE(tx.try_send(1));
           std::stop_source stop;
           auto sent = std::async(std::launch::async, [&] { return tx.send_blocking(2, stop.get_token()); });
           EXPECT_EQ(outcome(rx.receive_blocking(std::nullopt)), "1");
           EXPECT_TRUE(sent.get());
           EXPECT_EQ(outcome(rx.try_receive()), "2");
         }},
    {.name = "a stop request ends only the blocked sender it was given to",
     .run =
         [] {
           auto [tx, rx] = Channel<int>::make(1);
           ASSERT_TRUE(tx.try_send(1));
           std::stop_source stop;
           auto first = std::async(std::launch::async, [&] { return tx.send_blocking(2, stop.get_token()); });
           auto second = std::async(std::launch::async, [&] { return tx.send_blocking(3, std::stop_token()); });
           stop.request_stop();
           EXPECT_FALSE(first.get());
           EXPECT_EQ(outcome(rx.receive_blocking(std::nullopt)), "1");
           EXPECT_TRUE(second.get());
           EXPECT_EQ(outcome(rx.try_receive()), "3");
         }},
    {.name = "try_send_status tells a full channel from a departed receiver",
     .run =
         [] {
           auto [tx, rx] = Channel<int>::make(1);
           EXPECT_EQ(tx.try_send_status(1), qurel::sync::SendStatus::sent);
           EXPECT_EQ(tx.try_send_status(2), qurel::sync::SendStatus::full);
           { auto gone = std::move(rx); }
           EXPECT_EQ(tx.try_send_status(3), qurel::sync::SendStatus::receiver_gone);
         }},
    {.name = "a watch receiver is closed once the last sender goes, and a check sees a change or the close",
     .run =
         [] {
           auto [tx, rx] = qurel::sync::Watch<int>::make(0);
           std::optional<qurel::sync::Watch<int>::Sender> copy(tx);
           { auto gone = std::move(tx); }
           EXPECT_FALSE(rx.is_closed());
           EXPECT_FALSE(rx.changed_or_closed());
           copy->send_replace(1);
           EXPECT_TRUE(rx.changed_or_closed());
           rx.mark_seen();
           copy.reset();
           EXPECT_TRUE(rx.is_closed());
           EXPECT_TRUE(rx.changed_or_closed());
         }},
};

TEST(Channel, ThreadForms) {
  for (const auto& c : kThreadFormCases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
}  // namespace channel_test
