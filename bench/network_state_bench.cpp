// The network state's two costs.
//  - The record as the observer publishes it, up to 20 times a second: a fully populated
//    NetworkState written as its compact text (about 2 KB), and written then sealed, each
//    against the least a sealed publication costs, a bare crypto_box_seal of the same bytes
//    into a buffer it reuses (goal: text plus seal within 1.5 times that).
//  - The recording operations on the media path: record_chunk_sent, record_nacked (8 numbers,
//    the estimator installed) and record_reliable_video_enqueue, from 1 and from 8 threads at
//    once, each against one steady-clock reading, a std::mutex lock and one push onto a
//    std::deque with the same threads (the deque drops its oldest entry beyond 4,096, as the
//    windows drop what expires). Each call reads the steady clock as the free functions do; the
//    store is given that reading sped up 30,000 times, so that its 2 s and 8 s windows hold a
//    few thousand entries, as at a robot's rates, and not the millions a benchmark's rate would
//    put in them. Beside the times: allocations per call once the windows have grown (goal for
//    record_chunk_sent: none, and at most 2 times the anchor from 1 thread).
#include <velko/network/brain_crypto.hpp>
#include <velko/network/network_state.hpp>
#include <velko/network/network_state_signals.hpp>

#include <qurel/test_support/allocation_counter.hpp>
#include "support/ratio.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace ns = velko::network::network_state;
namespace brain_crypto = velko::network::brain_crypto;

// Every field set, as a busy robot's record would have them.
ns::NetworkState populated() {
  ns::NetworkState s;
  s.sequence_number = 123'456;
  s.timestamp_ms = 1'712'345'678'901;
  s.fabric_us = 1'712'345'678'901'234;
  s.clock_valid = true;
  s.clock_uncertainty_us = 1'250;
  s.session_id = "3f6c2a9e-brain-session";
  s.regime = velko::network::network_forecast::NetworkRegime::Volatile;
  s.regime_dwell_sec = 3.7f;
  s.regime_reason = velko::network::network_forecast::RegimeReason::Sigma;
  s.min_rtt_settled = true;
  s.loss_rate = 0.0123f;
  s.nack_loss_rate = 0.0087f;
  s.queuing_delay_ms = 14.2f;
  s.garch_sigma_ms = 6.1f;
  s.jitter_hint_ms = 3.3f;
  s.ceiling_kbps = 4200;
  s.rtt_ms = 38.4f;
  s.cwnd_bytes = 84'210;
  s.congestion_events = 17;
  s.cwnd_utilization = 0.83f;
  s.throughput_bps = 3'911'204;
  s.e2e_jitter_ms = 2.9f;
  s.router_rtt_ms = s.rtt_ms;
  s.glass_to_glass_ms = 142.5f;
  s.e2e_rtt_ms = 77.1f;
  s.real_jitter_ms = 4.4f;
  s.segment_b_ms = 38.7f;
  s.wire_mode = "mixed";
  s.path_issue = "quic_ack_starvation";
  s.publisher_pressure = {3.1f, 2.7f, 4, false, 0.93f, 1, false};
  s.arq = ns::ArqStats{1'204, 31, 1'890, 1'633, 412, 12,
                       ns::LossRunStats{14, 6, 2, 2.3f, 181.4f, 377, std::nullopt}};
  s.burst = {.runs_observed = 211, .mean_run = 2.1f, .p95_run = 5, .max_run = 14};
  s.ge = ns::GeParams{.p = 0.0061f, .r = 0.43f, .settled = true};
  s.transport_connection_id = 0x5eed'1234'abcd;
  s.transport_connection_changes = 2;
  s.transport_connection_age_ms = 912'004;
  s.black_holes = 1;
  s.mtu = 1'452;
  s.udp_tx_datagrams = 8'812'341;
  s.udp_rx_bytes = 71'220'934;
  s.frame_tx_datagram = 8'100'022;
  s.frame_tx_stream = 402'113;
  s.frame_rx_datagram = 12'004;
  s.frame_rx_stream = 88'123;
  s.derived = {0.37f, 0.93f, 0.47f, 0.5f, -1.8f, 0.6f, -0.001f, 0.4f};
  s.validity = {.forecast_active = true, .e2e_valid = true, .arq_valid = true};
  s.actions = {2'800, 60, 24, true, "datagram", {{1280, 720}}, 0.15f, 48, 15, 45, 160, 27};
  return s;
}

brain_crypto::PublicKey recipient() {
  if (sodium_init() < 0) std::abort();
  brain_crypto::PublicKey pk;
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk.data(), sk);
  return pk;
}

void to_text(benchmark::State& state) {
  const ns::NetworkState s = populated();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = ns::to_text(s);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void to_text_and_seal(benchmark::State& state) {
  const ns::NetworkState s = populated();
  const brain_crypto::PublicKey to = recipient();
  for (auto _ : state) {
    const auto text = ns::to_text(s);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
    auto envelope = brain_crypto::seal(to, {data, text->size()});
    if (!envelope) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(envelope);
  }
}

void bare_seal(benchmark::State& state) {
  const std::string text = ns::to_text(populated()).value();
  const brain_crypto::PublicKey to = recipient();
  std::vector<unsigned char> box(crypto_box_SEALBYTES + text.size());
  for (auto _ : state) {
    if (crypto_box_seal(box.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), to.data()) != 0) {
      state.SkipWithError("sealing failed");
    }
    benchmark::DoNotOptimize(box.data());
  }
}

// ---- Recording

using Clock = std::chrono::steady_clock;

// The store's instant for a clock reading: time since the program started, sped up.
ns::Instant store_time(Clock::time_point reading) {
  static const Clock::time_point start = Clock::now();
  constexpr std::int64_t kSpeedUp = 30'000;
  return ns::Instant{} + std::chrono::hours(1) + (reading - start) * kSpeedUp;
}

ns::NetworkSignals& store() {
  static ns::NetworkSignals* const signals = [] {
    auto* s = new ns::NetworkSignals();
    s->install(store_time(Clock::now()));
    return s;
  }();
  return *signals;
}

using Call = std::function<void(ns::NetworkSignals&, std::uint64_t, const std::string&, ns::Instant)>;

// Runs `call` per iteration (with the iteration's number, the thread's track name and the
// store's instant of one clock reading) after a warm-up that lets the windows grow; counts the
// allocations of the measured calls (thread 0 reports the whole program's, over every call).
void recording(benchmark::State& state, const Call& call) {
  ns::NetworkSignals& signals = store();
  const std::string track = "track-" + std::to_string(state.thread_index());
  // Disjoint numbers per thread, never repeated across runs.
  static std::atomic<std::uint64_t> next_base{0};
  std::uint64_t i = next_base.fetch_add(std::uint64_t{1} << 40);
  for (int warm = 0; warm < 20'000; ++warm) call(signals, i++, track, store_time(Clock::now()));
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) call(signals, i++, track, store_time(Clock::now()));
  const std::size_t allocations = qurel::test_support::allocation_count() - before;
  state.counters["allocs_per_call"] = benchmark::Counter(state.thread_index() == 0 ? static_cast<double>(allocations) : 0.0,
                                                         benchmark::Counter::kAvgIterations);
}

void chunk_sent(benchmark::State& state) {
  recording(state, [](ns::NetworkSignals& s, std::uint64_t, const std::string&, ns::Instant now) {
    s.record_chunk_sent_at(8, now);
  });
}

void nacked(benchmark::State& state) {
  recording(state, [](ns::NetworkSignals& s, std::uint64_t i, const std::string&, ns::Instant now) {
    const std::uint64_t seqs[8] = {8 * i, 8 * i + 1, 8 * i + 2, 8 * i + 4, 8 * i + 5, 8 * i + 6, 8 * i + 7, 8 * i + 3};
    s.record_nacked_at(seqs, now);
  });
}

void reliable_enqueue(benchmark::State& state) {
  using std::chrono::microseconds;
  recording(state, [](ns::NetworkSignals& s, std::uint64_t i, const std::string& track, ns::Instant now) {
    benchmark::DoNotOptimize(s.record_reliable_video_enqueue_at(track, microseconds(500 + 1000 * (i % 4)), now));
  });
}

void anchor(benchmark::State& state) {
  static std::mutex mutex;
  static std::deque<std::pair<Clock::time_point, std::uint64_t>> queue;
  std::uint64_t i = 0;
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex);
    queue.emplace_back(now, ++i);
    if (queue.size() > 4096) queue.pop_front();
  }
  const std::size_t allocations = qurel::test_support::allocation_count() - before;
  state.counters["allocs_per_call"] = benchmark::Counter(state.thread_index() == 0 ? static_cast<double>(allocations) : 0.0,
                                                         benchmark::Counter::kAvgIterations);
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  for (const int threads : {1, 8}) {
    const std::string n = threads == 1 ? "/1 thread" : "/8 threads";
    const std::string baseline = "anchor/clock, mutex, deque push" + n;
    add(baseline, anchor)->Threads(threads);
    const std::pair<const char*, void (*)(benchmark::State&)> rows[] = {
        {"record_chunk_sent", chunk_sent},
        {"record_nacked (8 numbers)", nacked},
        {"record_reliable_video_enqueue", reliable_enqueue},
    };
    for (const auto& [name, body] : rows) {
      add(std::string(name) + n, body)->Threads(threads);
      compare(std::string(name) + n + " / anchor", std::string(name) + n, baseline, Compare::Cost);
    }
  }
  add("network_state/to_text", to_text);
  add("network_state/to_text then seal", to_text_and_seal);
  add("anchor/crypto_box_seal of the text", bare_seal);
  compare("text then seal / bare sealed box", "network_state/to_text then seal", "anchor/crypto_box_seal of the text",
          Compare::Cost);
  compare("text alone / bare sealed box", "network_state/to_text", "anchor/crypto_box_seal of the text",
          Compare::Cost);
  return true;
}();

}  // namespace
