// The best-effort reorder window on the receive path: nanoseconds per SeqNumWindow::observe
// over a stream of numbers in order, and with 10% of them swapped with their neighbour, for
// windows of 64 and 1024. "ratio" compares with the strict in-order check the receiver does
// without a window (SeqNum::roll over the same numbers), measured in the same run.
#include <qurel/transport/internal/common/seq_num.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace qurel::transport;
using qurel::protocol::Bits;

constexpr std::size_t kNumbers = 1 << 16;

// 1, 2, 3, ... with `reorder_percent` of the positions swapped with the next one.
std::vector<std::uint32_t> stream(int reorder_percent) {
  std::vector<std::uint32_t> out(kNumbers);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>(i + 1);
  std::mt19937 rng(42);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (static_cast<int>(rng() % 100) < reorder_percent) {
      std::swap(out[i], out[i + 1]);
      ++i;
    }
  }
  return out;
}

double roll_ns(const std::vector<std::uint32_t>& numbers) {
  constexpr int kReps = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int rep = 0; rep < kReps; ++rep) {
    auto sn = SeqNum::create(0, Bits::U32).value();
    for (std::uint32_t n : numbers) benchmark::DoNotOptimize(sn.roll(n));
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         (kReps * static_cast<double>(numbers.size()));
}

// Args: window size, percent reordered.
void BM_WindowObserve(benchmark::State& state) {
  const auto numbers = stream(static_cast<int>(state.range(1)));
  const double baseline = roll_ns(numbers);
  std::int64_t accepted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto window = SeqNumWindow::create(0, Bits::U32, static_cast<std::uint64_t>(state.range(0))).value();
    for (std::uint32_t n : numbers) {
      const auto r = window.observe(n);
      accepted += r && (*r == SeqNumWindowResult::Ahead || *r == SeqNumWindowResult::Reordered);
    }
  }
  const double per = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                     (static_cast<double>(state.iterations()) * static_cast<double>(numbers.size()));
  if (accepted != state.iterations() * static_cast<std::int64_t>(numbers.size())) {
    state.SkipWithError("a number was refused");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(numbers.size()));
  state.counters["ns_per_observe"] = per;
  state.counters["roll_ns"] = baseline;
  state.counters["ratio"] = per / baseline;
}
BENCHMARK(BM_WindowObserve)->ArgNames({"window", "reorder_pct"})->Args({64, 0})->Args({64, 10})->Args({1024, 0})->Args({1024, 10});

}  // namespace
