// The shared track-bitrate allocator: decisions per second (one allocation and the actuator
// steps of every track) with 2, 8 and 32 tracks, direct and stabilised, and the cost of the
// non-waiting event send from 1 and 4 producer threads while the allocator drains the channel.
// The allocator runs every 25 ms, so these figures are reported without an anchor.
#include <velko/network/gcc.hpp>

#include <qurel/log/log.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace gcc = velko::network::gcc;
using qurel::sync::Watch;

void BM_Allocation(benchmark::State& state) {
  // The per-change lines are part of the product, but a benchmark measures the decisions.
  qurel::log::set_filter("warn");
  const auto tracks = static_cast<int>(state.range(0));
  const bool stabilizer = state.range(1) != 0;
  gcc::Instant now = gcc::Instant{} + 1000s;
  auto [handle, task] = gcc::SharedGccTask::create(stabilizer, now);
  std::vector<Watch<std::uint32_t>::Receiver> actuators;
  for (int i = 0; i < tracks; ++i) {
    auto [sender, receiver] = Watch<std::uint32_t>::make(1000);
    actuators.push_back(std::move(receiver));
    task.handle(gcc::RegisterTrack{"track-" + std::to_string(i), std::move(sender), 300, 4000,
                                   1.0f + static_cast<float>(i % 3), 1000},
                now);
  }
  // The ceiling swings between two values, so every decision moves bitrates.
  const std::uint32_t high = 2500u * static_cast<std::uint32_t>(tracks);
  const std::uint32_t low = 1200u * static_cast<std::uint32_t>(tracks);
  std::uint64_t i = 0;
  for (auto _ : state) {
    now += 25ms;
    task.allocate_effective_bitrates(++i % 40 < 20 ? high : low, now);
    task.flush_actuator(now);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(stabilizer ? "stabilised" : "direct");
}
BENCHMARK(BM_Allocation)->ArgsProduct({{2, 8, 32}, {0, 1}})->ArgNames({"tracks", "stabilised"});

// One allocator for every run of the send benchmark, drained by a thread of its own as the
// allocator's ticks would.
struct Drained {
  Drained() : pair(gcc::SharedGccTask::create(false, std::chrono::steady_clock::now())) {
    consumer = std::thread([this] {
      while (!stop.load(std::memory_order_relaxed)) pair.second.on_tick(std::chrono::steady_clock::now());
    });
  }
  ~Drained() {
    stop = true;
    consumer.join();
  }
  std::pair<gcc::SharedGccHandle, gcc::SharedGccTask> pair;
  std::atomic<bool> stop{false};
  std::thread consumer;
};

Drained& drained() {
  static Drained instance;
  return instance;
}

void BM_TrySend(benchmark::State& state) {
  const gcc::SharedGccHandle handle = drained().pair.first;
  std::int64_t dropped = 0;
  float rate = 0;
  for (auto _ : state) {
    rate += 0.001f;
    if (!handle.try_send(gcc::LossRate{rate})) ++dropped;
  }
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySend)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
