// The bounded channel's hand-off from a thread outside any runtime to a coroutine: the
// benchmark thread hands 100,000 small items per iteration with try_send (retrying while the
// channel is full) to one coroutine that receives them on an io_context thread, capacity 256.
// The anchor is Asio's concurrent_channel doing the same hand-off with try_send and
// async_receive at the same capacity. Items per second = items handed over.
#include <qurel/sync/channel.hpp>

#include "support/completions.hpp"
#include "support/ratio.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <thread>

namespace {

namespace asio = qurel::asio;
using qurel::bench::Completions;

constexpr int kItems = 100000;
constexpr std::size_t kCapacity = 256;

struct Item {
  std::uint64_t sequence;
  std::uint32_t track;
  std::uint32_t size;
};

// An io_context run by a thread of its own for the whole benchmark.
class Consumer {
 public:
  Consumer() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Consumer() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class Receive>
void spawn_receiver(asio::io_context& io, Receive receive, Completions& done) {
  asio::co_spawn(io, receive(), [&done](std::exception_ptr e) {
    if (e) std::terminate();
    done.add();
  });
}

asio::awaitable<void> receive_ours(qurel::sync::Channel<Item>::Receiver& rx, std::uint64_t& sum) {
  for (int i = 0; i < kItems; ++i) {
    auto item = co_await rx.receive();
    sum += item->sequence;
  }
}

void ours(benchmark::State& state) {
  Consumer consumer;
  auto [tx, rx] = qurel::sync::Channel<Item>::make(kCapacity);
  Completions done;
  std::uint32_t rounds = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    spawn_receiver(consumer.io(), [&] { return receive_ours(rx, sum); }, done);
    for (int i = 0; i < kItems; ++i) {
      while (!tx.try_send(Item{static_cast<std::uint64_t>(i), 1, 1200})) std::this_thread::yield();
    }
    if (!done.wait_for(++rounds)) state.SkipWithError("the receiver did not finish");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kItems);
}

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

asio::awaitable<void> receive_asio(AsioChannel& channel, std::uint64_t& sum) {
  for (int i = 0; i < kItems; ++i) {
    auto item = co_await channel.async_receive(asio::use_awaitable);
    sum += item.sequence;
  }
}

void anchor(benchmark::State& state) {
  Consumer consumer;
  AsioChannel channel(consumer.io(), kCapacity);
  Completions done;
  std::uint32_t rounds = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    spawn_receiver(consumer.io(), [&] { return receive_asio(channel, sum); }, done);
    for (int i = 0; i < kItems; ++i) {
      while (!channel.try_send(boost::system::error_code(), Item{static_cast<std::uint64_t>(i), 1, 1200})) {
        std::this_thread::yield();
      }
    }
    if (!done.wait_for(++rounds)) state.SkipWithError("the receiver did not finish");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kItems);
}

const bool registered = [] {
  using namespace qurel::bench;
  add("channel/qurel try_send to receive", ours);
  add("channel/asio concurrent_channel", anchor);
  compare("Channel / concurrent_channel, 100k items, capacity 256", "channel/qurel try_send to receive",
          "channel/asio concurrent_channel", Compare::Cost);
  return true;
}();

}  // namespace
