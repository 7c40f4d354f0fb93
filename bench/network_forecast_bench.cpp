// The network forecast's update in its steady state: windows holding their usual 10 s, 2.5 s
// and 2 s of samples at one snapshot per 50 ms (about 200, 50 and 40 entries), with the
// allocations each update makes (the figure to keep is 0). One update runs per 50 ms in the
// product, so there is no anchor to compare with: the time is reported as it is.
#include <qurel/test_support/allocation_counter.hpp>
#include <velko/network/network_forecast.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using velko::network::TransportSnapshot;
using velko::network::network_forecast::Instant;
using velko::network::network_forecast::NetworkForecast;

void BM_ForecastUpdate(benchmark::State& state) {
  Instant now = Instant{} + 1000s;
  NetworkForecast forecast = NetworkForecast::create(500'000, 4'000'000, now);
  TransportSnapshot snap{.cwnd_bytes = 60'000, .connection_id = 1};
  std::uint64_t i = 0;
  auto next = [&] {
    now += 50ms;
    ++i;
    // 40 to 46 ms of RTT, 4 Mbit/s, one loss in 500 packets.
    snap.rtt = 40ms + std::chrono::milliseconds(i % 7);
    snap.bytes_sent += 25'000;
    snap.sent_packets += 20;
    if (i % 25 == 0) ++snap.lost_packets;
    return forecast.update(snap, now);
  };
  // 12 s: every window is full and its storage has reached its steady size.
  for (int warm = 0; warm < 240; ++warm) next();

  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) benchmark::DoNotOptimize(next());
  state.counters["allocs_per_update"] = benchmark::Counter(
      static_cast<double>(qurel::test_support::allocation_count() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ForecastUpdate);

}  // namespace
