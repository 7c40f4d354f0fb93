#include <qurel/sync/mvar.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace mvar_test {
namespace {

namespace asio = qurel::asio;
using qurel::sync::Mvar;

template <class T>
void spawn(asio::io_context& io, asio::awaitable<T> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e, auto...) { EXPECT_EQ(e, nullptr); });
  io.restart();
  io.poll();  // runs it until it completes or parks
}

TEST(Mvar, WaitingPutsAreTakenInPutOrderAndALaterPutDoesNotOvertakeThem) {
  asio::io_context io;
  Mvar<int> mvar;
  std::vector<int> taken;
  auto put = [&](int v) -> asio::awaitable<void> { co_await mvar.put(v); };
  auto take = [&]() -> asio::awaitable<void> { taken.push_back(co_await mvar.take()); };
  for (int v = 1; v <= 4; ++v) {
    spawn(io, put(v));  // 1 fills the slot; 2..4 wait in order
  }
  spawn(io, take());
  spawn(io, put(5));  // arrives while 2 is in the slot and 3, 4 wait
  for (int i = 0; i < 4; ++i) {
    spawn(io, take());
  }
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Mvar, CancelledWaitingPutWithdrawsItsValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  Mvar<int> mvar;
  std::vector<int> taken;
  spawn(io, mvar.put(1));
  spawn(io, [&]() -> asio::awaitable<void> { co_await (mvar.put(2) || sleep(std::chrono::milliseconds(1))); }());
  io.restart();
  io.run();  // the timer wins: put(2) is cancelled while waiting
  spawn(io, mvar.put(3));
  spawn(io, [&]() -> asio::awaitable<void> {
    taken.push_back(co_await mvar.take());
    taken.push_back(co_await mvar.take());
  }());
  EXPECT_EQ(taken, (std::vector<int>{1, 3}));
}

TEST(Mvar, CloseDropsWaitingAndLaterPutsAndKeepsTheSlot) {
  asio::io_context io;
  Mvar<int> mvar;
  std::vector<bool> stored;
  auto put = [&](int v) -> asio::awaitable<void> { stored.push_back(co_await mvar.put(v)); };
  spawn(io, put(1));
  spawn(io, put(2));  // waits behind 1
  mvar.close();
  io.restart();
  io.poll();
  spawn(io, put(3));
  EXPECT_EQ(stored, (std::vector<bool>{true, false, false}));
  int taken = 0;
  spawn(io, [&]() -> asio::awaitable<void> { taken = co_await mvar.take(); }());
  EXPECT_EQ(taken, 1);
}

TEST(Mvar, TakersWaitForPuts) {
  asio::io_context io;
  Mvar<int> mvar;
  std::vector<int> taken;
  auto take = [&]() -> asio::awaitable<void> { taken.push_back(co_await mvar.take()); };
  spawn(io, take());
  spawn(io, take());
  EXPECT_TRUE(taken.empty());
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await mvar.put(7);
    co_await mvar.put(8);
  }());
  EXPECT_EQ(taken, (std::vector<int>{7, 8}));
}

TEST(Mvar, EveryValueIsTakenOnceAndEachProducersOrderHoldsUnderContention) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 300;
  asio::thread_pool pool(4);
  Mvar<std::pair<int, int>> mvar;  // (producer, sequence)
  std::vector<std::promise<std::vector<std::pair<int, int>>>> seen(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(pool, [&, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) co_await mvar.put({p, i});
    }, [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
    asio::co_spawn(pool, [&, p]() -> asio::awaitable<void> {
      std::vector<std::pair<int, int>> mine;
      for (int i = 0; i < kPerProducer; ++i) mine.push_back(co_await mvar.take());
      seen[p].set_value(std::move(mine));
    }, [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  }
  std::map<std::pair<int, int>, int> counts;
  for (auto& consumer : seen) {
    std::map<int, int> last;  // per producer, within one consumer: increasing
    for (auto item : consumer.get_future().get()) {
      ++counts[item];
      auto [it, fresh] = last.try_emplace(item.first, item.second);
      if (!fresh) {
        EXPECT_LT(it->second, item.second) << "producer " << item.first;
        it->second = item.second;
      }
    }
  }
  pool.join();
  EXPECT_EQ(counts.size(), std::size_t{kProducers * kPerProducer});
  for (auto& [item, count] : counts) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace mvar_test
