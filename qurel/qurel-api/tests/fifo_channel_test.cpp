#include <qurel/api/handlers/into_handler.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>

#include "bounded.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = qurel::asio;
using namespace std::chrono_literals;
using qurel::Callback;
using qurel::FifoChannel;
using qurel::FifoChannelClosed;
using qurel::FifoChannelHandler;
using qurel::into_handler;
using qurel::log::CaptureSink;

constexpr auto kBound = 20s;  // generous: only a broken channel ever reaches it

// A delivery in a separate thread, so a test can watch it block and return.
class Delivery {
 public:
  Delivery(Callback<int> callback, int item)
      : done_(std::async(std::launch::async, [callback = std::move(callback), item] { callback.call(item); })) {}
  // True when the delivery returned within `bound`.
  bool returned_within(std::chrono::milliseconds bound) { return done_.wait_for(bound) == std::future_status::ready; }

 private:
  std::future<void> done_;
};

std::size_t lost_items(const CaptureSink& capture) {
  auto lines = capture.lines();
  return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.target == "qurel::api::handlers::fifo" && line.level == qurel::log::Level::error &&
           line.text == "error=sending on a closed channel";
  });
}

TEST(FifoChannel, DefaultCapacityIs256) {
  EXPECT_EQ(qurel::API_DATA_RECEPTION_CHANNEL_SIZE(), 256u);
  EXPECT_EQ(FifoChannel{}.capacity, 256u);
}

TEST(FifoChannel, AFullChannelBlocksTheSenderUntilOneItemIsTaken) {
  auto [callback, handler] = into_handler<int>(FifoChannel{});
  for (int i = 0; i < 256; ++i) callback.call(i);  // returns: there is room
  Delivery blocked(callback, 256);
  // The 257th waits for room; no reader takes anything meanwhile.
  EXPECT_FALSE(blocked.returned_within(50ms));
  auto first = handler.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value(), 0);
  EXPECT_TRUE(blocked.returned_within(kBound));
  for (int i = 1; i <= 256; ++i) EXPECT_EQ(handler.try_recv()->value(), i);
  EXPECT_EQ(handler.try_recv()->has_value(), false);
}

// A sender that outpaces its reader on the smallest channels: each way of receiving drains
// every item in order, the sender never left waiting.
TEST(FifoChannel, ASenderBlockedOnASmallChannelIsWokenByEachWayOfReceiving) {
  constexpr int kItems = 20000;
  enum class Receive { try_recv, recv, recv_for, recv_async };
  for (std::size_t capacity : {1u, 2u, 3u}) {
    for (Receive how : {Receive::try_recv, Receive::recv, Receive::recv_for, Receive::recv_async}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << ", receive " << static_cast<int>(how));
      auto [callback, handler] = into_handler<int>(FifoChannel{capacity});
      std::vector<int> got;
      qurel::test::bounded([&, &handler = handler, &callback = callback] {
        std::thread sender([&callback] {
          for (int i = 0; i < kItems; ++i) callback.call(i);
        });
        asio::io_context io;
        while (static_cast<int>(got.size()) < kItems) {
          switch (how) {
            case Receive::try_recv:
              if (auto item = handler.try_recv(); item && *item) got.push_back(**item);
              break;
            case Receive::recv:
              got.push_back(handler.recv().value());
              break;
            case Receive::recv_for:
              if (auto item = handler.recv_for(kBound).value()) got.push_back(*item);
              break;
            case Receive::recv_async:
              asio::co_spawn(io, handler.recv_async(),
                             [&](std::exception_ptr, qurel::QResult<int> r) { got.push_back(r.value()); });
              io.restart();
              io.run();
              break;
          }
        }
        sender.join();
      });
      ASSERT_EQ(got.size(), std::size_t{kItems});
      for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
    }
  }
}

TEST(FifoChannel, QueuedItemsOutliveTheSenderThenTheChannelReportsClosed) {
  auto [callback, handler] = into_handler<std::string>(FifoChannel{4});
  EXPECT_EQ(handler.try_recv().value(), std::nullopt);  // a fresh channel is empty, not closed
  callback.call("a");
  callback.call("b");
  { auto gone = std::move(callback); }
  EXPECT_EQ(handler.try_recv().value(), "a");
  EXPECT_EQ(handler.recv().value(), "b");
  auto closed = handler.try_recv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is<FifoChannelClosed>());
  EXPECT_EQ(closed.error().message(), "channel is empty and closed");

  asio::io_context io;
  std::optional<qurel::QResult<std::string>> received;
  asio::co_spawn(io, handler.recv_async(), [&](std::exception_ptr e, qurel::QResult<std::string> r) {
    ASSERT_FALSE(e);
    received = std::move(r);
  });
  io.run();
  ASSERT_TRUE(received.has_value());
  ASSERT_FALSE(received->has_value());
  EXPECT_EQ(received->error().message(), "receiving on a closed channel");
  EXPECT_EQ(handler.recv().error().message(), "receiving on a closed channel");
}

TEST(FifoChannel, ARecvAsyncParkedOnAnEmptyChannelEndsWhenTheSenderGoes) {
  auto [callback, handler] = into_handler<int>(FifoChannel{2});
  asio::io_context io;
  std::optional<qurel::QResult<int>> received;
  asio::co_spawn(io, handler.recv_async(), [&](std::exception_ptr, qurel::QResult<int> r) { received = std::move(r); });
  io.poll();  // parks
  EXPECT_FALSE(received.has_value());
  { auto gone = std::move(callback); }
  io.run();
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(received->error().is<FifoChannelClosed>());
}

TEST(FifoChannel, AfterTheHandlerIsDroppedDeliveriesFailAndLogEachLostItem) {
  CaptureSink capture;
  auto [lost, handler] = into_handler<int>(FifoChannel{1});
  auto [kept, kept_handler] = into_handler<int>(FifoChannel{4});
  lost.call(1);  // fills the channel
  Delivery waiting(lost, 2);
  EXPECT_FALSE(waiting.returned_within(20ms));
  { auto gone = std::move(handler); }
  // The sender blocked on the full channel returns once the last receiver goes.
  EXPECT_TRUE(waiting.returned_within(kBound));
  // One delivery hands an item to each of its callbacks: the dead one logs, the next receives.
  for (const auto& callback : {lost, kept}) callback.call(3);
  EXPECT_EQ(lost_items(capture), 2u);
  EXPECT_EQ(kept_handler.try_recv()->value(), 3);
}

TEST(FifoChannel, CopiesOfTheHandlerKeepTheChannelOpenAndShareItsItems) {
  CaptureSink capture;
  auto [callback, handler] = into_handler<int>(FifoChannel{8});
  auto copy = handler;
  { auto gone = std::move(handler); }
  callback.call(7);
  EXPECT_EQ(lost_items(capture), 0u);
  EXPECT_EQ(copy.try_recv()->value(), 7);
}

TEST(FifoChannel, RecvForGivesNothingWhenTheTimeoutPassesFirst) {
  auto [callback, handler] = into_handler<int>(FifoChannel{2});
  EXPECT_EQ(handler.recv_for(1ms).value(), std::nullopt);
  callback.call(5);
  EXPECT_EQ(handler.recv_for(kBound).value(), 5);
}

// Several producers and several blocking readers on one small channel: every item arrives once.
TEST(FifoChannel, EachItemGoesToExactlyOneOfSeveralReaders) {
  constexpr int kPerProducer = 5000;
  auto [callback, handler] = into_handler<int>(FifoChannel{3});
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&callback, p] {
      for (int i = 0; i < kPerProducer; ++i) callback.call(p * kPerProducer + i);
    });
  }
  std::vector<std::vector<int>> got(3);
  std::vector<std::thread> readers;
  for (auto& mine : got) {
    readers.emplace_back([reader = handler, &mine] {
      for (auto item = reader.recv(); item; item = reader.recv()) mine.push_back(*item);
    });
  }
  for (auto& t : producers) t.join();
  { auto gone = std::move(callback); }  // closes the channel: the readers end
  for (auto& t : readers) t.join();
  std::vector<int> all;
  for (const auto& mine : got) {
    // FIFO order holds per reader: what one reader got of one producer comes in sending order.
    for (int p = 0; p < 2; ++p) {
      std::vector<int> of_p;
      std::copy_if(mine.begin(), mine.end(), std::back_inserter(of_p), [p](int v) { return v / kPerProducer == p; });
      EXPECT_TRUE(std::is_sorted(of_p.begin(), of_p.end()));
    }
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{2 * kPerProducer});
  for (int i = 0; i < 2 * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

// A receive raced against a short timer loses the race often; a lost race must leave the
// item in the channel, never take it.
TEST(FifoChannel, RecvRacedAgainstATimerNeverSwallowsAnItem) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kItems = 10000;
  auto [callback, handler] = into_handler<int>(FifoChannel{16});
  asio::io_context io;
  std::vector<int> received;
  std::atomic<int> timeouts = 0;
  auto consumer = [&, reader = handler]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (received.size() < kItems) {
      timer.expires_after(1ms);
      auto first = co_await (reader.recv_async() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 0) {
        auto item = std::get<0>(std::move(first));
        if (!item) co_return;
        received.push_back(*item);
      } else {
        ++timeouts;
      }
    }
  };
  asio::co_spawn(io, consumer(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  std::thread producer([callback = std::move(callback)] {
    for (int i = 0; i < kItems; ++i) {
      callback.call(i);
      if (i % 64 == 0) std::this_thread::yield();  // gives the timer its chances
    }
  });
  io.run();
  producer.join();
  ASSERT_EQ(received.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[i], i);
}

// A delivery that waits on a full channel from a runtime worker must not hold up the other
// tasks placed on that worker: with a one-worker "rx" pool, a second task still runs while the
// first waits. Run in a child process, since the pool is sized once, when it is first built.
[[noreturn]] void run_back_pressure_child() {
  ::setenv("QUREL_RUNTIME", "(rx: (threads: 1))", 1);
  namespace runtime = qurel::runtime;
  auto [callback, handler] = into_handler<int>(FifoChannel{1});
  callback.call(0);
  auto blocked = runtime::spawn(runtime::QRuntime::Rx, [](Callback<int> cb) -> asio::awaitable<void> {
    cb.call(1);  // waits for room
    co_return;
  }(callback));
  auto other = runtime::spawn(runtime::QRuntime::Rx, []() -> asio::awaitable<int> { co_return 42; }());
  if (other.wait() != 42) std::exit(1);
  if (handler.recv().value() != 0) std::exit(2);
  (void)blocked.wait();
  if (handler.recv().value() != 1) std::exit(3);
  std::exit(0);
}

TEST(FifoChannelDeathTest, AWorkerWaitingForRoomLetsItsOtherTasksRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_back_pressure_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
