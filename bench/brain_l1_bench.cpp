// The level-1 controller's costs per network state:
//  - one tick with 8 tracks, a window of 16 and a settled loss model (all six repair rates go
//    through the Gilbert-Elliott program), against writing the same state's text, which the
//    loop already pays on every tick (goal: at most twice that);
//  - the Gilbert-Elliott program alone at n = 16, m = 24, with its cells per second;
//  - merging a lever into one of 8 mailboxes, against assigning an optional under a mutex, with
//    the allocations each merge makes (the figure to keep is 0).
#include <qurel/test_support/allocation_counter.hpp>
#include <velko/network/brain_l1.hpp>
#include <velko/network/network_state.hpp>

#include "support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace l1 = velko::network::brain_l1;
namespace lv = velko::network::levers;
namespace ns = velko::network::network_state;

// A sink that keeps nothing: the process-wide one is off in a benchmark anyway.
struct NoActions final : ns::ActionSink {
  void record_action(const ns::BrainActionChange&) override {}
};

ns::NetworkState busy_state() {
  ns::NetworkState s;
  s.wire_mode = "datagram";
  s.validity = {.forecast_active = true, .e2e_valid = true, .arq_valid = true};
  s.ceiling_kbps = 20'000;
  s.nack_loss_rate = 0.0f;
  s.loss_rate = 0.01f;
  s.rtt_ms = 40;
  s.throughput_bps = 15'000'000;
  s.mtu = 1200;
  s.glass_to_glass_ms = 120;
  s.burst = {.runs_observed = 12, .mean_run = 1.5f, .p95_run = 3, .max_run = 4};
  s.ge = ns::GeParams{.p = 0.0005f, .r = 0.8f, .settled = true};
  s.arq = ns::ArqStats{.gaps_opened = 100, .rlnc_presumed_but_expired = 2};
  s.session_id = "robot-session-20250102-030405";
  return s;
}

std::vector<l1::TrackBudget> eight_tracks() {
  std::vector<l1::TrackBudget> tracks;
  for (int i = 0; i < 8; ++i) {
    tracks.push_back({.name = "cam" + std::to_string(i),
                      .source_geometry = std::pair{1280u, 720u},
                      .min_kbps = 200,
                      .max_kbps = 4000,
                      .floor_kbps = 200});
  }
  return tracks;
}

void tick(benchmark::State& state) {
  NoActions actions;
  const auto broker = lv::VideoLeverBroker::create();
  std::vector<std::shared_ptr<lv::LeverMailbox>> mailboxes;
  for (const auto& t : eight_tracks()) mailboxes.push_back(broker->register_track(t.name));
  l1::L1Controller controller(eight_tracks(), 16, 30, actions);
  const ns::NetworkState s = busy_state();
  auto now = l1::Instant{} + 1000s;
  controller.tick(s, *broker, now);  // the first tick sends the levers; later ones settle
  for (auto _ : state) {
    now += 50ms;
    controller.tick(s, *broker, now);
  }
  if (controller.repair_rate() != 0.1f) state.SkipWithError("the model did not settle on the smallest rate");
}

void state_text(benchmark::State& state) {
  const ns::NetworkState s = busy_state();
  for (auto _ : state) {
    auto text = ns::to_text(s);
    benchmark::DoNotOptimize(text);
  }
}

void ge_program(benchmark::State& state) {
  constexpr std::uint64_t n = 16;
  constexpr std::uint64_t m = 24;
  double p = 0.01;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l1::ge_tail_probability(p, 0.5, n, m));
    benchmark::DoNotOptimize(p);
  }
  state.counters["cells_per_s"] =
      benchmark::Counter(static_cast<double>((n + m) * (m + 2)), benchmark::Counter::kIsIterationInvariantRate);
}

void broker_send(benchmark::State& state) {
  const auto broker = lv::VideoLeverBroker::create();
  std::vector<std::shared_ptr<lv::LeverMailbox>> mailboxes;
  for (const auto& t : eight_tracks()) mailboxes.push_back(broker->register_track(t.name));
  std::uint32_t kbps = 0;
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) benchmark::DoNotOptimize(broker->send("cam5", lv::SetBitrate{++kbps}));
  state.counters["allocs_per_merge"] = benchmark::Counter(
      static_cast<double>(qurel::test_support::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

void mutex_assign(benchmark::State& state) {
  std::mutex mutex;
  std::optional<std::uint32_t> slot;
  std::uint32_t kbps = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    slot = ++kbps;
    benchmark::DoNotOptimize(slot);
  }
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("L1Controller::tick/8 tracks, window 16, settled model", tick);
  add("to_text of the same state", state_text);
  add("Gilbert-Elliott program/n=16 m=24", ge_program);
  add("VideoLeverBroker::send/1 of 8 mailboxes", broker_send);
  add("optional under std::mutex", mutex_assign);
  compare("tick / to_text", "L1Controller::tick/8 tracks, window 16, settled model", "to_text of the same state",
          Compare::Cost);
  compare("broker send / mutex assign", "VideoLeverBroker::send/1 of 8 mailboxes", "optional under std::mutex",
          Compare::Cost);
  return true;
}();

}  // namespace
