// The fair wait's cost per item. A FairSelect over the shape a track's ingest loop has — an item
// channel, a stop watch, a 1 s interval and an idle second channel — against, in the same run, a
// plain `co_await receive()` loop on the same channel, in two shapes:
//  - items always ready: each step queues an item and takes one (no wait is ever started);
//  - one item at a time to a parked consumer: the consumer coroutine waits, the benchmark queues
//    one item and runs the io_context until the consumer has taken it and waits again. Here the
//    select also runs against the stack's TickOrItem (an interval and the channel), the race the
//    video receiver's ingest would otherwise use: the cost of one wake-up with a pass.
// Everything runs on the benchmark thread: the figures are the select's own work, without a
// thread hand-off. Items per second = items taken.
#include <velko/rt/fair_select.hpp>

#include <qurel/sync/channel.hpp>
#include <qurel/sync/interval.hpp>
#include <qurel/sync/tick_or_item.hpp>
#include <qurel/sync/watch.hpp>

#include "support/ratio.hpp"

#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::sync::Channel;
using qurel::sync::Watch;
using velko::rt::FairSelect;

constexpr int kItems = 1000;

void spawn_checked(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::terminate();
  });
}

// The ingest loop's sources and its select.
struct Sources {
  explicit Sources(asio::io_context& io)
      : channel(Channel<int>::make(kItems)),
        stop(Watch<bool>::make(false)),
        idle(Channel<int>::make(1)),
        items(channel.second),
        stop_branch(stop.second),
        ticks(io.get_executor(), 1s),
        idle_branch(idle.second),
        select({items, stop_branch, ticks, idle_branch}) {
    (void)ticks.take();  // the first tick is due at once
  }

  enum class Served { item, stop, other };

  // Takes what the pass at `index` served, adding an item to `sum`.
  Served take(std::size_t index, std::uint64_t& sum) {
    switch (index) {
      case 0:
        sum += static_cast<std::uint64_t>(*items.take());
        return Served::item;
      case 1:
        (void)stop_branch.take();
        return Served::stop;
      case 2:
        (void)ticks.take();
        return Served::other;
      default:
        (void)idle_branch.take();
        return Served::other;
    }
  }

  std::pair<Channel<int>::Sender, Channel<int>::Receiver> channel;
  std::pair<Watch<bool>::Sender, Watch<bool>::Receiver> stop;
  std::pair<Channel<int>::Sender, Channel<int>::Receiver> idle;
  velko::rt::ItemBranch<Channel<int>::Receiver> items;
  velko::rt::WatchBranch<bool> stop_branch;
  velko::rt::IntervalBranch ticks;
  velko::rt::ItemBranch<Channel<int>::Receiver> idle_branch;
  FairSelect select;
};

// Runs one batch coroutine per iteration on `io`.
template <class Batch>
void run_batches(benchmark::State& state, asio::io_context& io, Batch batch, const std::uint64_t& sum) {
  for (auto _ : state) {
    spawn_checked(io, batch());
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kItems);
}

void ready_select(benchmark::State& state) {
  asio::io_context io;
  Sources sources(io);
  std::uint64_t sum = 0;
  auto batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      (void)sources.channel.first.try_send(i);
      auto index = co_await sources.select.next();
      (void)sources.take(*index, sum);
    }
  };
  run_batches(state, io, batch, sum);
}

void ready_plain(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(kItems);
  std::uint64_t sum = 0;
  auto batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      (void)tx.try_send(i);
      sum += static_cast<std::uint64_t>(*co_await rx.receive());
    }
  };
  run_batches(state, io, batch, sum);
}

// Starts `consumer` on `io`, then per iteration hands it `kItems` items one at a time through
// `tx`, running `io` after each until the consumer took it (`taken` moved); `end` makes the
// consumer return.
template <class Consumer, class End>
void run_parked(benchmark::State& state, asio::io_context& io, Consumer consumer, const Channel<int>::Sender& tx,
                const std::uint64_t& taken, End end, const std::uint64_t& sum) {
  spawn_checked(io, consumer());
  io.poll();
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      const std::uint64_t before = taken;
      (void)tx.try_send(i);
      while (taken == before) {
        io.restart();
        io.poll();
      }
    }
  }
  end();
  io.restart();
  io.run();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kItems);
}

void parked_select(benchmark::State& state) {
  asio::io_context io;
  Sources sources(io);
  std::uint64_t sum = 0;
  std::uint64_t taken = 0;
  auto consumer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto index = co_await sources.select.next();
      switch (sources.take(*index, sum)) {
        case Sources::Served::item:
          ++taken;
          break;
        case Sources::Served::stop:
          co_return;
        case Sources::Served::other:
          break;
      }
    }
  };
  run_parked(state, io, consumer, sources.channel.first, taken, [&] { sources.stop.first.send_replace(true); }, sum);
}

void parked_plain(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(kItems);
  std::uint64_t sum = 0;
  std::uint64_t taken = 0;
  auto consumer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.receive();
      if (!item) co_return;
      sum += static_cast<std::uint64_t>(*item);
      ++taken;
    }
  };
  std::optional<Channel<int>::Sender> sender(std::move(tx));
  run_parked(state, io, consumer, *sender, taken, [&] { sender.reset(); }, sum);
}

void parked_tick_or_item(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(kItems);
  qurel::sync::Interval interval(io.get_executor(), 1s);
  std::uint64_t sum = 0;
  std::uint64_t taken = 0;
  auto consumer = [&]() -> asio::awaitable<void> {
    auto events = qurel::sync::tick_or_item(interval, rx);
    for (;;) {
      auto event = co_await events.next();
      if (auto* item = std::get_if<1>(&event)) {
        if (!*item) co_return;
        sum += static_cast<std::uint64_t>(**item);
        ++taken;
      }
    }
  };
  std::optional<Channel<int>::Sender> sender(std::move(tx));
  run_parked(state, io, consumer, *sender, taken, [&] { sender.reset(); }, sum);
}

const bool registered = [] {
  using namespace qurel::bench;
  add("fair_select/ready/select", ready_select);
  add("fair_select/ready/plain receive", ready_plain);
  add("fair_select/parked/select", parked_select);
  add("fair_select/parked/plain receive", parked_plain);
  add("fair_select/parked/TickOrItem", parked_tick_or_item);
  compare("FairSelect (4 branches) / plain receive, items ready", "fair_select/ready/select",
          "fair_select/ready/plain receive", Compare::Cost);
  compare("FairSelect (4 branches) / plain receive, parked consumer", "fair_select/parked/select",
          "fair_select/parked/plain receive", Compare::Cost);
  compare("FairSelect (4 branches) / TickOrItem, parked consumer", "fair_select/parked/select",
          "fair_select/parked/TickOrItem", Compare::Cost);
  return true;
}();

}  // namespace
