// The store of the recording operations, driven with injected instants: the NACK loss window,
// the burst estimator, the aggregation of wire modes and path issues, publisher pressure, the
// synthetic ARQ entry, the lever actions, the Gilbert-Elliott fit and a damaged lock.
#include <velko/network/internal/network_signals_testing.hpp>
#include <velko/network/network_state_signals.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace network_signals_test {
namespace {

using namespace std::chrono_literals;
namespace ns = velko::network::network_state;
using ns::Instant;

const Instant t0 = Instant{} + 1000s;

// ---- NACK loss

TEST(NackLoss, RateOfDistinctNackedNumbersOverSentChunks) {
  struct Row {
    const char* name;
    std::function<void(ns::NetworkSignals&)> record;
    Instant at;
    std::chrono::nanoseconds window;
    std::optional<float> rate;
  };
  const std::vector<std::uint64_t> twelve_with_two_repeats = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 3, 7};
  const std::vector<Row> rows = {
      {"fewer than 10 chunks: none, however many NACKs",
       [](ns::NetworkSignals& s) {
         s.record_chunk_sent_at(9, t0);
         const std::vector<std::uint64_t> seqs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
         s.record_nacked_at(seqs, t0);
       },
       t0, 2s, std::nullopt},
      {"100 sent, 12 NACKs of which 2 repeat: 0.1",
       [&](ns::NetworkSignals& s) {
         s.record_chunk_sent_at(60, t0);
         s.record_chunk_sent_at(40, t0 + 100ms);
         s.record_nacked_at(twelve_with_two_repeats, t0 + 200ms);
       },
       t0 + 300ms, 2s, 0.1f},
      {"more distinct NACKs than chunks: 1.0",
       [](ns::NetworkSignals& s) {
         s.record_chunk_sent_at(10, t0);
         const std::vector<std::uint64_t> seqs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
         s.record_nacked_at(seqs, t0);
       },
       t0, 2s, 1.0f},
      {"an element exactly 2 s old still counts",
       [&](ns::NetworkSignals& s) {
         s.record_chunk_sent_at(100, t0);
         s.record_nacked_at(twelve_with_two_repeats, t0);
       },
       t0 + 2s, 2s, 0.1f},
      {"one 2.000001 s old is gone",
       [&](ns::NetworkSignals& s) {
         s.record_chunk_sent_at(100, t0);
         s.record_nacked_at(twelve_with_two_repeats, t0);
       },
       t0 + 2s + 1us, 2s, std::nullopt},
      {"a shorter window counts only its own chunks and NACKs",
       [](ns::NetworkSignals& s) {
         s.record_chunk_sent_at(100, t0);
         const std::vector<std::uint64_t> old_seqs = {1, 2, 3, 4, 5};
         s.record_nacked_at(old_seqs, t0);
         s.record_chunk_sent_at(20, t0 + 1s);
         const std::vector<std::uint64_t> seqs = {6, 7};
         s.record_nacked_at(seqs, t0 + 1s);
       },
       t0 + 1500ms, 1s, 0.1f},
      {"a later prune by a new record drops what aged out",
       [](ns::NetworkSignals& s) {
         s.record_chunk_sent_at(100, t0);
         s.record_chunk_sent_at(5, t0 + 3s);
       },
       t0 + 3s, 2s, std::nullopt},
  };
  for (const Row& row : rows) {
    ns::NetworkSignals signals;
    row.record(signals);
    EXPECT_EQ(signals.nack_loss_over_at(row.window, row.at), row.rate) << row.name;
  }
}

// ---- Burst estimator

ns::BurstStats burst(std::uint64_t runs, float mean, std::uint16_t p95, std::uint16_t max) {
  return {.runs_observed = runs, .mean_run = mean, .p95_run = p95, .max_run = max};
}

TEST(HistogramBurstEstimator, RunsOfConsecutiveNumbersWithTheEpisodeFloor) {
  ns::HistogramBurstEstimator e(t0);
  const std::vector<std::uint64_t> seqs = {20, 5, 6, 7, 6};
  e.observe(seqs, t0);
  EXPECT_EQ(e.summary(t0), burst(2, 2.0f, 3, 8)) << "runs 5-7 and 20; the floor lifts max to 8";
  EXPECT_EQ(e.summary(t0 + 8s), burst(2, 2.0f, 3, 8)) << "exactly 8 s old: still in the window";
  EXPECT_EQ(e.summary(t0 + 8s + 1ns), burst(0, 0, 0, 8)) << "expired; the floor stays";
  EXPECT_EQ(e.summary(t0 + 9999ms), burst(0, 0, 0, 8)) << "9.999 s is 9 whole seconds";
  EXPECT_EQ(e.summary(t0 + 10s), burst(0, 0, 0, 0)) << "the floor ages out at 10 whole seconds";
}

TEST(HistogramBurstEstimator, NinetyFifthPercentileCountsRunsUpToCeilOf95Percent) {
  ns::HistogramBurstEstimator e(t0);
  std::vector<std::uint64_t> seqs;
  for (std::uint64_t i = 0; i < 20; ++i) seqs.push_back(2 * i);  // twenty runs of 1
  for (std::uint64_t i = 100; i < 110; ++i) seqs.push_back(i);   // one run of 10
  e.observe(seqs, t0);
  const ns::BurstStats s = e.summary(t0);
  EXPECT_EQ(s.runs_observed, 21u);
  EXPECT_FLOAT_EQ(s.mean_run, 30.0f / 21.0f);
  EXPECT_EQ(s.p95_run, 1) << "20 of 21 runs reach ceil(19.95) = 20";
  EXPECT_EQ(s.max_run, 10);
}

TEST(HistogramBurstEstimator, FloorIsSetOnlyWhenAnEpisodeBeginsAfterQuiet) {
  ns::HistogramBurstEstimator e(t0);
  const std::vector<std::uint64_t> first = {1};
  const std::vector<std::uint64_t> more = {50, 51};
  e.observe(first, t0);
  e.observe(more, t0 + 5s);  // the episode goes on: the floor keeps its start
  EXPECT_EQ(e.summary(t0 + 10s), burst(1, 2.0f, 2, 2)) << "the floor of t0 is 10 whole seconds old";
  // Quiet (the window empties), then a new episode raises the floor again.
  e.observe(first, t0 + 14s);
  EXPECT_EQ(e.summary(t0 + 14s), burst(1, 1.0f, 1, 8));
}

TEST(HistogramBurstEstimator, ExpiredNumbersMakeRoomForNewOnesOverManyTurns) {
  // Each expired number hands its place in the set to a new one: the window turns over 5 times.
  ns::HistogramBurstEstimator e(t0);
  for (std::uint64_t i = 0; i < 400; ++i) {
    const std::vector<std::uint64_t> seqs = {10 * i, 10 * i + 1};
    e.observe(seqs, t0 + std::chrono::milliseconds(100 * i));
  }
  const ns::BurstStats s = e.summary(t0 + 39900ms);
  EXPECT_EQ(s.runs_observed, 81u) << "the numbers of the last 8 s: 81 observations";
  EXPECT_EQ(s.max_run, 2);
}

// ---- The store's reads

struct Store {
  ns::NetworkSignals signals;
  void arq(std::string_view source, const char* json, Instant at) {
    signals.record_arq_report_at(source, nlohmann::json::parse(json), at);
  }
};

TEST(CombinedBurstSummary, MergesTheLossRunsOfFreshArqReports) {
  Store store;
  const std::vector<std::uint64_t> seqs = {5, 6, 7, 20};
  store.signals.record_nacked_at(seqs, t0);
  EXPECT_EQ(store.signals.combined_burst_summary_at(t0), burst(0, 0, 0, 0)) << "no estimator before install";

  store.signals.install(t0);
  store.signals.record_nacked_at(seqs, t0);
  EXPECT_EQ(store.signals.combined_burst_summary_at(t0), burst(2, 2.0f, 3, 8));
  store.signals.install(t0 + 1s);
  EXPECT_EQ(store.signals.combined_burst_summary_at(t0), burst(2, 2.0f, 3, 8)) << "a second install keeps it";

  store.arq("front", R"({"loss_runs":{"max_run":12,"p95_run":2,"runs_observed":30,"mean_run":2.5}})", t0);
  store.arq("rear", R"({"loss_runs":{"max_run":4,"p95_run":5,"runs_observed":10,"mean_run":1.5}})", t0);
  store.arq("side", R"({"confirmed":{"gaps_opened":3}})", t0);  // no loss runs: not merged
  EXPECT_EQ(store.signals.combined_burst_summary_at(t0 + 1s), burst(40, 2.5f, 5, 12));
  EXPECT_EQ(store.signals.combined_burst_summary_at(t0 + 10s), burst(0, 0, 0, 0))
      << "reports 10 whole seconds old and the estimator's expired numbers and floor";
}

TEST(ExternalSnapshot, WireModesAndPathIssuesAggregateOverFreshReports) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, Instant>> wire_modes;
    std::vector<std::pair<std::string, Instant>> path_issues;
    Instant at;
    std::string wire_mode;
    std::string path_issue;
  };
  const std::vector<Row> rows = {
      {"no reports", {}, {}, t0, "unknown", "none"},
      {"all agree", {{"reliable", t0}, {"reliable", t0}}, {{"none", t0}, {"none", t0}}, t0, "reliable", "none"},
      {"they differ",
       {{"reliable", t0}, {"datagram", t0 + 5s}},
       {{"none", t0}, {"quic_ack_starvation", t0}},
       t0 + 9900ms,
       "mixed",
       "quic_ack_starvation"},
      {"one stopped reporting 10 whole seconds ago",
       {{"reliable", t0}, {"datagram", t0 + 5s}},
       {{"quic_ack_starvation", t0}, {"none", t0 + 5s}},
       t0 + 10s,
       "datagram",
       "none"},
      {"two different issues", {}, {{"quic_ack_starvation", t0}, {"stream_backlog", t0}}, t0, "unknown", "mixed"},
  };
  for (const Row& row : rows) {
    ns::NetworkSignals signals;
    int track = 0;
    for (const auto& [mode, at] : row.wire_modes) signals.record_wire_mode_at("t" + std::to_string(track++), mode, at);
    track = 0;
    for (const auto& [issue, at] : row.path_issues) {
      signals.record_path_issue_at("t" + std::to_string(track++), issue, at);
    }
    const ns::ExternalSnapshot snap = signals.external_snapshot_at(row.at);
    EXPECT_EQ(snap.wire_mode, row.wire_mode) << row.name;
    EXPECT_EQ(snap.path_issue, row.path_issue) << row.name;
    const ns::NetSnapshot heartbeat = signals.heartbeat_net_snapshot_at(row.at);
    EXPECT_EQ(heartbeat.wire_mode, row.wire_mode) << row.name;
    EXPECT_EQ(heartbeat.path_issue, row.path_issue) << row.name;
  }
}

TEST(PublisherPressure, HardStallHoldsForFiveWholeSecondsAndFlipsAreReportedOnce) {
  ns::NetworkSignals signals;
  EXPECT_EQ(signals.record_reliable_video_enqueue_at("front", 150ms, t0), true) << "the flag turns on";
  EXPECT_EQ(signals.record_reliable_video_enqueue_at("front", 150ms, t0 + 1s), std::nullopt) << "no change";
  ns::PublisherPressure p = signals.external_snapshot_at(t0 + 1s).publisher_pressure;
  EXPECT_TRUE(p.reliable_hard_stall);
  EXPECT_TRUE(p.sustained);
  EXPECT_EQ(p.reliable_enqueue_latest_ms, 150.0f);

  // A later report finds the stall of t0 + 1 s 5 whole seconds old and the streak gone.
  EXPECT_EQ(signals.record_reliable_video_enqueue_at("front", 1ms, t0 + 5999ms), std::nullopt) << "4.999 s: held";
  EXPECT_EQ(signals.record_reliable_video_enqueue_at("front", 1ms, t0 + 6s), false);
  EXPECT_EQ(signals.record_reliable_video_enqueue_at("front", 1ms, t0 + 7s), std::nullopt);
  p = signals.external_snapshot_at(t0 + 7s).publisher_pressure;
  EXPECT_FALSE(p.reliable_hard_stall);
  EXPECT_FALSE(p.sustained);
}

TEST(PublisherPressure, SlowStreakFallsByTwoAndSustainsAboveSeven) {
  ns::NetworkSignals signals;
  std::vector<std::optional<bool>> flips;
  Instant at = t0;
  for (int i = 0; i < 9; ++i) flips.push_back(signals.record_reliable_video_enqueue_at("front", 3ms, at += 10ms));
  EXPECT_EQ(flips.back(), std::nullopt);
  EXPECT_EQ(flips[7], true) << "the eighth slow enqueue takes the streak above 7";
  EXPECT_EQ(signals.external_snapshot_at(at).publisher_pressure.reliable_slow_streak, 9u);

  std::vector<std::uint32_t> streaks;
  for (int i = 0; i < 5; ++i) {
    flips.push_back(signals.record_reliable_video_enqueue_at("front", 1ms, at += 10ms));
    streaks.push_back(signals.external_snapshot_at(at).publisher_pressure.reliable_slow_streak);
  }
  EXPECT_EQ(streaks, (std::vector<std::uint32_t>{7, 5, 3, 1, 0}));
  EXPECT_EQ(flips[9], false) << "sustained ends at 7";
  for (std::size_t i = 10; i < flips.size(); ++i) EXPECT_EQ(flips[i], std::nullopt);
}

TEST(PublisherPressure, EnqueueAverageMovesFastUpAndSlowlyDown) {
  ns::NetworkSignals signals;
  signals.record_reliable_video_enqueue_at("front", 10ms, t0);
  EXPECT_FLOAT_EQ(signals.external_snapshot_at(t0).publisher_pressure.reliable_enqueue_ewma_ms, 10.0f);
  signals.record_reliable_video_enqueue_at("front", 20ms, t0);
  EXPECT_FLOAT_EQ(signals.external_snapshot_at(t0).publisher_pressure.reliable_enqueue_ewma_ms, 12.5f);
  signals.record_reliable_video_enqueue_at("front", 2500us, t0);
  EXPECT_FLOAT_EQ(signals.external_snapshot_at(t0).publisher_pressure.reliable_enqueue_ewma_ms, 12.0f);
  // Two tracks: the largest figures win; those 2 whole seconds old no longer count.
  signals.record_reliable_video_enqueue_at("rear", 1ms, t0 + 1s);
  const ns::PublisherPressure p = signals.external_snapshot_at(t0 + 2s).publisher_pressure;
  EXPECT_EQ(p.reliable_enqueue_latest_ms, 1.0f);
  EXPECT_EQ(p.reliable_enqueue_ewma_ms, 1.0f);
}

TEST(PublisherPressure, EgressPressureExpiresAfterTenWholeSeconds) {
  ns::NetworkSignals signals;
  EXPECT_EQ(signals.record_video_egress_pressure_at("front", 2, 0.75f, t0), true) << "two deficit windows sustain";
  EXPECT_EQ(signals.record_video_egress_pressure_at("rear", 1, 0.5f, t0 + 1s), std::nullopt);
  ns::PublisherPressure p = signals.external_snapshot_at(t0 + 9900ms).publisher_pressure;
  EXPECT_EQ(p.wire_egress_ratio, 0.5f);
  EXPECT_EQ(p.egress_deficit_windows, 2u);
  EXPECT_TRUE(p.sustained);
  p = signals.external_snapshot_at(t0 + 10s).publisher_pressure;
  EXPECT_EQ(p.wire_egress_ratio, 0.5f) << "rear's report is 9 whole seconds old";
  EXPECT_EQ(p.egress_deficit_windows, 1u);
  EXPECT_FALSE(p.sustained);
  p = signals.external_snapshot_at(t0 + 11s).publisher_pressure;
  EXPECT_EQ(p, ns::PublisherPressure{}) << "nothing fresh: ratio 1.0, no windows";
}

TEST(SyntheticArq, NacksStandInForArqReportsUntilAnOperatorReports) {
  Store store;
  const std::vector<std::uint64_t> three = {1, 2, 3};
  const std::vector<std::uint64_t> two = {4, 4};
  store.signals.record_nacked_at(three, t0);
  store.signals.record_nacked_at(two, t0 + 1s);
  EXPECT_EQ(store.signals.external_snapshot_at(t0 + 1s).arq, (ns::ArqStats{.gaps_opened = 5, .nacks_sent = 5}));

  store.arq("front", "{}", t0 + 2s);
  EXPECT_EQ(store.signals.external_snapshot_at(t0 + 2s).arq, ns::ArqStats{}) << "the synthetic entry is gone";
  store.signals.record_nacked_at(three, t0 + 11900ms);
  EXPECT_EQ(store.signals.external_snapshot_at(t0 + 11900ms).arq, ns::ArqStats{})
      << "9.9 s after a report: no synthetic entry";
  store.signals.record_nacked_at(three, t0 + 12s);
  EXPECT_EQ(store.signals.external_snapshot_at(t0 + 12s).arq, (ns::ArqStats{.gaps_opened = 11, .nacks_sent = 11}))
      << "the report is 10 whole seconds old: the total so far, the report expired";
  const std::vector<std::uint64_t> none;
  store.signals.record_nacked_at(none, t0 + 13s);
  EXPECT_EQ(store.signals.external_snapshot_at(t0 + 13s).arq->nacks_sent, 11u) << "an empty list records nothing";
}

TEST(ExternalSnapshot, ArqReportsAreSummedAndTheirLossRunsMerged) {
  Store store;
  store.arq("front",
            R"({"confirmed":{"gaps_opened":10,"gaps_expired":1,"nacks_sent":12,"repairs_received":8},)"
            R"("predicted":{"rlnc_recovered_gaps":3,"rlnc_presumed_but_expired":1},)"
            R"("loss_runs":{"max_run":6,"p95_run":5,"p50_run":2,"mean_run":2.5,"mean_good_run":0,)"
            R"("runs_observed":4,"hist":[[1,2]]}})",
            t0);
  store.arq("rear",
            R"({"confirmed":{"gaps_opened":5},"loss_runs":{"max_run":9,"p95_run":3,"p50_run":1,"mean_run":1.5,)"
            R"("mean_good_run":40.5,"runs_observed":2}})",
            t0 + 5s);
  const auto arq = store.signals.external_snapshot_at(t0 + 9s).arq;
  const ns::ArqStats expected{.gaps_opened = 15,
                              .gaps_expired = 1,
                              .nacks_sent = 12,
                              .repairs_received = 8,
                              .rlnc_presumed_recoverable = 3,
                              .rlnc_presumed_but_expired = 1,
                              .loss_runs = ns::LossRunStats{.max_run = 9,
                                                            .p95_run = 5,
                                                            .p50_run = 2,
                                                            .mean_run = 2.5f,
                                                            .mean_good_run = 40.5f,
                                                            .runs_observed = 6}};
  EXPECT_EQ(arq, expected) << "sums, largest runs, smallest good run above 0, no hist";
  EXPECT_EQ(store.signals.external_snapshot_at(t0 + 10s).arq->gaps_opened, 5u) << "front is 10 whole seconds old";
  EXPECT_EQ(store.signals.external_snapshot_at(t0 + 15s).arq, std::nullopt);
}

TEST(RecordAction, EachChangeSetsItsLever) {
  ns::NetworkSignals signals;
  signals.record_action(ns::action::ArqEnvelope{.hold_off_ms = 10, .deadline_ms = 120});
  signals.record_action(ns::action::ArqEnvelope{.renack_ms = 40});
  signals.record_action(ns::action::Bitrate{2500});
  signals.record_action(ns::action::GopFrames{60});
  signals.record_action(ns::action::FpsCap{15});
  signals.record_action(ns::action::IntraRefresh{true});
  signals.record_action(ns::action::Resolution{1280, 720});
  signals.record_action(ns::action::RepairRate{0.125f});
  signals.record_action(ns::action::RepairWindow{32});
  signals.record_action(ns::action::WireModeDatagram{});
  signals.record_action(ns::action::WireModeReliable{});
  signals.record_keyframe_forced();
  signals.record_keyframe_forced();
  const ns::BrainActions expected{.bitrate_kbps = 2500,
                                  .gop_frames = 60,
                                  .fps_cap = 15,
                                  .intra_refresh = true,
                                  .wire_mode_forced = "reliable",
                                  .resolution = {{1280, 720}},
                                  .repair_rate = 0.125f,
                                  .window = 32,
                                  .arq_hold_off_ms = 10,
                                  .arq_renack_ms = 40,
                                  .arq_deadline_ms = 120,
                                  .keyframes_forced = 2};
  EXPECT_EQ(signals.external_snapshot_at(t0).actions, expected);
}

TEST(DamagedLock, RecordingSkipsItsChangeAndReadsAreNeutral) {
  ns::NetworkSignals signals;
  signals.record_wire_mode_at("front", "reliable", t0);
  signals.record_action(ns::action::Bitrate{900});
  ns::poison_external_lock(signals);
  signals.record_wire_mode_at("front", "datagram", t0);
  signals.record_action(ns::action::Bitrate{100});
  EXPECT_EQ(signals.record_reliable_video_enqueue_at("front", 150ms, t0), std::nullopt);
  EXPECT_EQ(signals.external_snapshot_at(t0), ns::ExternalSnapshot{});
  EXPECT_EQ(signals.external_snapshot_at(t0).publisher_pressure.wire_egress_ratio, 1.0f);
  const ns::NetSnapshot heartbeat = signals.heartbeat_net_snapshot_at(t0);
  EXPECT_EQ(heartbeat.wire_mode, "unknown");
  EXPECT_EQ(heartbeat.path_issue, "none");
  // The other locks are unharmed.
  signals.record_chunk_sent_at(10, t0);
  EXPECT_EQ(signals.nack_loss_over_at(2s, t0), 0.0f);
}

// ---- Gilbert-Elliott fit

ns::ArqStats runs(std::uint64_t observed, float mean_run, float mean_good_run) {
  return {.loss_runs = ns::LossRunStats{.mean_run = mean_run, .mean_good_run = mean_good_run, .runs_observed = observed}};
}

float moved(float from, float target, float dt, float time_constant) {
  return from + (target - from) * (1.0f - std::exp(-dt / time_constant));
}

TEST(GeFit, MovesFastTowardMoreLossAndSlowlyBack) {
  struct Row {
    const char* name;
    float p;
    float r;
    std::optional<ns::ArqStats> arq;
    float expected_p;
    float expected_r;
    bool fitted;
  };
  const std::vector<Row> rows = {
      {"longer loss runs lower r with 1.5 s; shorter good runs raise p with 1.5 s", 0.0f, 1.0f, runs(4, 4.0f, 50.0f),
       moved(0.0f, 0.02f, 1.0f, 1.5f), moved(1.0f, 0.25f, 1.0f, 1.5f), true},
      {"shorter loss runs raise r with 16 s; longer good runs lower p with 16 s", 0.1f, 0.25f, runs(4, 2.0f, 50.0f),
       moved(0.1f, 0.02f, 1.0f, 16.0f), moved(0.25f, 0.5f, 1.0f, 16.0f), true},
      {"no good-run mean: p stays", 0.1f, 1.0f, runs(4, 2.0f, 0.0f), 0.1f, moved(1.0f, 0.5f, 1.0f, 1.5f), true},
      {"targets are clamped", 0.0f, 0.5f, runs(1, 5000.0f, 0.5f), moved(0.0f, 1.0f, 1.0f, 1.5f),
       moved(0.5f, 0.001f, 1.0f, 1.5f), true},
      {"no input: p and r relax toward 0 and 1 with 16 s", 0.1f, 0.5f, std::nullopt, moved(0.1f, 0.0f, 1.0f, 16.0f),
       moved(0.5f, 1.0f, 1.0f, 16.0f), false},
      {"no runs observed: relax", 0.1f, 0.5f, runs(0, 2.0f, 50.0f), moved(0.1f, 0.0f, 1.0f, 16.0f),
       moved(0.5f, 1.0f, 1.0f, 16.0f), false},
      {"a mean run below 1: relax", 0.1f, 0.5f, runs(4, 0.5f, 50.0f), moved(0.1f, 0.0f, 1.0f, 16.0f),
       moved(0.5f, 1.0f, 1.0f, 16.0f), false},
  };
  for (const Row& row : rows) {
    ns::GeFit fit{.p = row.p, .r = row.r};
    fit.update(row.arq ? &*row.arq : nullptr, t0);  // the first update counts 1 s
    EXPECT_FLOAT_EQ(fit.p, row.expected_p) << row.name;
    EXPECT_FLOAT_EQ(fit.r, row.expected_r) << row.name;
    EXPECT_EQ(fit.fitted, row.fitted) << row.name;
  }
}

TEST(GeFit, StepLengthIsClampedBetweenOneMillisecondAndFiveSeconds) {
  ns::GeFit fit;
  fit.update(nullptr, t0);
  fit.p = 0.5f;
  fit.update(nullptr, t0 + 60s);
  EXPECT_FLOAT_EQ(fit.p, moved(0.5f, 0.0f, 5.0f, 16.0f));
  fit.update(nullptr, t0 + 60s);
  EXPECT_FLOAT_EQ(fit.p, moved(moved(0.5f, 0.0f, 5.0f, 16.0f), 0.0f, 0.001f, 16.0f));
}

TEST(GeFit, SettledSinceRestartsAfterTwelveWholeSecondsWithoutFourRuns) {
  ns::GeFit fit;
  const ns::ArqStats many = runs(4, 2.0f, 50.0f);
  const ns::ArqStats few = runs(3, 2.0f, 50.0f);
  fit.update(&many, t0);
  fit.update(&many, t0 + 1s);
  EXPECT_EQ(fit.settled_since, t0);
  EXPECT_EQ(fit.last_runs_at, t0 + 1s);
  fit.update(&few, t0 + 5s);  // usable, but fewer than 4 runs: the stretch is not renewed
  EXPECT_EQ(fit.last_runs_at, t0 + 1s);
  fit.update(&many, t0 + 12900ms);
  EXPECT_EQ(fit.settled_since, t0) << "11.9 s since the last: the stretch goes on";
  fit.update(&many, t0 + 24900ms);
  EXPECT_EQ(fit.settled_since, t0 + 24900ms) << "12 whole seconds: a new stretch";
}

}  // namespace
}  // namespace network_signals_test
