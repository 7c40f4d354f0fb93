// Its own program: the recording switch starts off and nothing turns it off, and no time sync is
// ever installed here, so what the free functions and the process-wide rings do before and after
// the switch holds only in a process of its own (ctest runs each case in a process of its own).
#include <velko/network/frame_telemetry.hpp>

#include <velko/core/time_sync.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
namespace ft = velko::network::frame_telemetry;

std::size_t journeys() { return (*ft::ring().lock()).size(); }
std::size_t samples() { return (*ft::network_ring().lock()).size(); }

void record_one_of_each() {
  ft::record_published_frame("velko/o1/r1/video/front", {.frame_seq = 1, .wire_mode = "chunked_reliable"},
                             ft::source_clock_stamp(), 1ms);
  ft::record_network_sample(velko::network::network_state::NetworkState{});
}

TEST(RecordingSwitch, NothingIsRecordedBeforeItIsOn) {
  ASSERT_FALSE(ft::ENABLED.load()) << "the switch starts off";
  record_one_of_each();
  EXPECT_EQ(ft::RECORD_SEQ.load(), 0u) << "the counter did not advance";
  EXPECT_EQ(journeys(), 0u);
  EXPECT_EQ(samples(), 0u);
}

TEST(RecordingSwitch, OnceOnEveryFrameAndStateIsRecorded) {
  ft::ENABLED = true;
  record_one_of_each();
  record_one_of_each();
  EXPECT_EQ(ft::RECORD_SEQ.load(), 2u);
  ASSERT_EQ(journeys(), 2u);
  EXPECT_EQ(samples(), 2u);
  const auto guard = ft::ring().lock();
  const ft::RobotFrameJourney& newest = (*guard)[1];
  EXPECT_TRUE(newest.record_id.starts_with("robot-frame-"));
  EXPECT_TRUE(newest.record_id.ends_with("-2"));
  EXPECT_EQ(newest.track, "front");
  EXPECT_EQ(newest.stream_epoch, 2u) << "the same frame sequence again";
}

TEST(SourceClockStamp, WithoutATimeSyncIsTheWallClockAlone) {
  ASSERT_EQ(velko::core::time_sync::health(), std::nullopt) << "nothing here installs a time sync";
  const std::uint64_t before = velko::core::time_sync::local_us();
  const ft::SourceClockStamp stamp = ft::source_clock_stamp();
  const std::uint64_t after = velko::core::time_sync::local_us();
  EXPECT_EQ(stamp.fabric_us, std::nullopt);
  EXPECT_EQ(stamp.clock_uncertainty_us, std::nullopt);
  EXPECT_GE(stamp.wall_unix_us, before);
  EXPECT_LE(stamp.wall_unix_us, after);
}

}  // namespace
