// The wire-mode supervisor's evaluation of one QUIC statistics value, with 4 connections of
// 100 samples each (the 5 s window at one sample per 50 ms) and with 32, against the least any
// judge does over the same windows: a walk that finds the busiest eligible window and reads each
// of its samples once. Beside both, the allocations per evaluation once the windows are warm.
#include <qurel/test_support/allocation_counter.hpp>
#include <velko/auto_mode/judge.hpp>

#include "support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velko::auto_mode::Instant;
using velko::auto_mode::Sample;
using velko::auto_mode::Window;
using velko::auto_mode::WireMode;
using velko::auto_mode::WireModeJudge;

// Connections publishing every 50 ms in turn, each its own counters, into one judge.
struct Fleet {
  explicit Fleet(std::size_t connections) : counters(connections), step(50ms / static_cast<int>(connections)) {
    // Warm: a full window of every connection.
    for (std::size_t i = 0; i < connections * 101; ++i) next();
  }

  velko::auto_mode::Evaluation next() {
    const std::size_t c = turn++ % counters.size();
    Sample& s = counters[c];
    s.rtt_us = 20'000 + c;
    s.sent_packets += 100;
    s.lost_packets += 1;
    s.udp_tx_bytes += 10'000 + c;
    s.udp_rx_bytes += 3'000;
    s.at = now;
    now += step;
    return judge.evaluate(c, s, WireMode::Reliable, false);
  }

  std::vector<Sample> counters;
  const std::chrono::nanoseconds step;
  Instant now = Instant{} + 1h;
  std::size_t turn = 0;
  WireModeJudge judge{"robot/cam", velko::track_settings::AutoConfig{}, Instant{} + 1h};
};

void evaluate(benchmark::State& state, std::size_t connections) {
  Fleet fleet(connections);
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = qurel::test_support::allocation_count();
    benchmark::DoNotOptimize(fleet.next());
    allocations += qurel::test_support::allocation_count() - before;
  }
  if (fleet.judge.windows().size() != connections) state.SkipWithError("a window was lost");
  state.counters["allocations/evaluation"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void bare_walk(benchmark::State& state, std::size_t connections) {
  Fleet fleet(connections);
  const auto& windows = fleet.judge.windows();
  for (auto _ : state) {
    const Window* selected = nullptr;
    std::uint64_t best = 0;
    for (const auto& [id, w] : windows) {
      if (w.newest().at - w.oldest().at < 2500ms) continue;
      const std::uint64_t volume = w.newest().udp_tx_bytes - w.oldest().udp_tx_bytes;
      if (!selected || volume >= best) {
        selected = &w;
        best = volume;
      }
    }
    std::uint64_t rtt = 0;
    for (std::size_t i = 0; i < selected->size(); ++i) rtt += (*selected)[i].rtt_us;
    benchmark::DoNotOptimize(rtt);
  }
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  for (const std::size_t n : {4, 32}) {
    const std::string judge = "evaluate/" + std::to_string(n) + " connections x 100 samples";
    const std::string walk = "bare walk/" + std::to_string(n) + " connections x 100 samples";
    add(judge, [n](benchmark::State& s) { evaluate(s, n); });
    add(walk, [n](benchmark::State& s) { bare_walk(s, n); });
    compare("evaluation / bare walk, " + std::to_string(n) + " connections", judge, walk, Compare::Cost);
  }
  return true;
}();

}  // namespace
