// Its own program: the process-wide store and its two switches start off and nothing turns
// them off, so what the free functions do before and after the switches holds only in a
// process where no other test turned them on. Within this program the cases run in their
// order of declaration (ctest runs each in a process of its own).
#include <velko/network/gcc.hpp>
#include <velko/network/network_state_signals.hpp>

#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace gcc = velko::network::gcc;
namespace ns = velko::network::network_state;

// How many events the allocator's channel holds: what fills it up to its capacity is counted,
// and then handled by the allocator as nothing (a reallocation without a ceiling).
std::size_t queued_events(const gcc::SharedGccHandle& handle) {
  std::size_t room = 0;
  while (handle.try_send(gcc::Reallocate{})) ++room;
  return gcc::EVENT_CAPACITY - room;
}

TEST(RecordingSwitches, NothingIsRecordedUntilTheSwitchesAreOn) {
  ASSERT_FALSE(ns::ENABLED.load()) << "the switches start off";
  ASSERT_FALSE(ns::PUBLISHER_PRESSURE_ENABLED.load());
  const std::vector<std::uint64_t> seqs = {5, 6, 7, 20};

  // Every recording function once; the pressure ones need their own switch.
  const auto record_everything = [&] {
    ns::record_action(ns::action::Bitrate{900});
    ns::record_keyframe_forced();
    ns::record_chunk_sent(100);
    ns::record_nacked(seqs);
    ns::record_wire_mode("front", "reliable");
    ns::record_path_issue("front", "quic_ack_starvation");
    ns::record_reliable_video_enqueue("front", 150ms);
    ns::record_video_egress_pressure("front", 3, 0.5f);
  };
  record_everything();
  EXPECT_EQ(ns::external_snapshot(), (ns::ExternalSnapshot{.wire_mode = "unknown", .path_issue = "none"}))
      << "no lever, no report, no synthetic ARQ, no pressure";
  EXPECT_EQ(ns::nack_loss_over(2s), std::nullopt);
  EXPECT_EQ(ns::combined_burst_summary(), ns::BurstStats{});

  ns::ENABLED = true;
  record_everything();
  const ns::ExternalSnapshot snap = ns::external_snapshot();
  EXPECT_EQ(snap.actions, (ns::BrainActions{.bitrate_kbps = 900, .keyframes_forced = 1}));
  EXPECT_EQ(snap.wire_mode, "reliable");
  EXPECT_EQ(snap.path_issue, "quic_ack_starvation");
  EXPECT_EQ(snap.arq, (ns::ArqStats{.gaps_opened = 4, .nacks_sent = 4}));
  EXPECT_EQ(snap.publisher_pressure, ns::PublisherPressure{});
  EXPECT_EQ(ns::nack_loss_over(2s), 0.04f);

  // Before install the NACKs reach no estimator; after it they fill it, and a second install
  // keeps what it holds.
  EXPECT_EQ(ns::combined_burst_summary(), ns::BurstStats{});
  ns::install();
  ns::record_nacked(seqs);
  const ns::BurstStats filled{.runs_observed = 2, .mean_run = 2.0f, .p95_run = 3, .max_run = 8};
  EXPECT_EQ(ns::combined_burst_summary(), filled);
  ns::install();
  EXPECT_EQ(ns::combined_burst_summary(), filled);
  EXPECT_EQ(ns::heartbeat_net_snapshot(), (ns::NetSnapshot{.wire_mode = "reliable",
                                                          .path_issue = "quic_ack_starvation",
                                                          .burst_mean_run = 2.0f,
                                                          .burst_p95_run = 3,
                                                          .burst_max_run = 8,
                                                          .burst_runs_observed = 2}));
}

TEST(PublisherPressureToTheAllocator, OneEventPerFlipOnTheFirstAllocatorGiven) {
  auto [first, first_task] = gcc::SharedGccTask::create(false, std::chrono::steady_clock::now());
  auto [second, second_task] = gcc::SharedGccTask::create(false, std::chrono::steady_clock::now());
  ns::enable_gcc_publisher_pressure(first);
  EXPECT_TRUE(ns::PUBLISHER_PRESSURE_ENABLED.load());
  ns::enable_gcc_publisher_pressure(second);  // dropped: the first sender stays

  ns::record_reliable_video_enqueue("pressure-track", 150ms);
  ns::record_reliable_video_enqueue("pressure-track", 150ms);  // the flag is on already: no event
  EXPECT_EQ(ns::external_snapshot().publisher_pressure.reliable_hard_stall, true);
  EXPECT_EQ(queued_events(second), 0u);
  EXPECT_EQ(queued_events(first), 1u);

  qurel::log::CaptureSink logs;
  first_task.on_tick(std::chrono::steady_clock::now());
  EXPECT_TRUE(logs.contains("SharedGccTask: publisher pressure active")) << "the event was PressureFlag{true}";
}

TEST(ArqDeadline, TheFirstStoreWins) {
  EXPECT_EQ(ns::arq_deadline_ms(), std::nullopt);
  EXPECT_FALSE(ns::store_arq_deadline_ms(ns::ARQ_DEADLINE_UNSET));
  EXPECT_TRUE(ns::store_arq_deadline_ms(120));
  EXPECT_FALSE(ns::store_arq_deadline_ms(80));
  EXPECT_EQ(ns::arq_deadline_ms(), 120u);
}

}  // namespace
