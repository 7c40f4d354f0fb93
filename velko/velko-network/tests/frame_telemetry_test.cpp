// Frame telemetry on ring instances and the pure parts: the clock stamp's rules, the journey
// record and its JSON value, stream epochs and the two rings' eviction. The process-wide switch
// and rings have a test program of their own (tests-telemetry/).
#include <velko/network/frame_telemetry.hpp>

#include <velko/core/json_write.hpp>
#include <velko/core/time_sync.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace frame_telemetry_test {
namespace {

using namespace std::chrono_literals;
namespace ft = velko::network::frame_telemetry;
using velko::core::RelayTimeHealth;
using velko::core::TimeSyncHealth;

ft::SourceClockStamp fabric_stamp(std::uint64_t fabric_us) {
  return {.fabric_us = fabric_us, .clock_uncertainty_us = 1'500, .wall_unix_us = fabric_us + 7};
}

ft::SourceClockStamp wall_stamp(std::uint64_t wall_us) { return {.wall_unix_us = wall_us}; }

TEST(ClockStamp, FabricTimeAndUncertaintyFollowTheTimeSyncsHealth) {
  const auto relay = [](RelayTimeHealth r) {
    return std::optional<TimeSyncHealth>(TimeSyncHealth{.synced = true, .rtt_us = 3'001, .relay = r});
  };
  struct Row {
    const char* name;
    std::optional<TimeSyncHealth> health;
    std::optional<std::uint64_t> fabric_if_synced;
    ft::SourceClockStamp expected;
  };
  const std::vector<Row> rows = {
      {"no time sync: the wall clock only", std::nullopt, std::nullopt, {.wall_unix_us = 42}},
      {"a relay's maximum error wins over the round trip",
       relay({.clock_max_error_us = 800, .clock_est_error_us = 90}),
       5'000,
       {.fabric_us = 5'000, .clock_uncertainty_us = 800, .wall_unix_us = 42}},
      {"then its estimated error", relay({.clock_est_error_us = 90}), 5'000,
       {.fabric_us = 5'000, .clock_uncertainty_us = 90, .wall_unix_us = 42}},
      {"neither error field: half the best round trip", relay({.region = "eu"}), 5'000,
       {.fabric_us = 5'000, .clock_uncertainty_us = 1'500, .wall_unix_us = 42}},
      {"no relay health: half the round trip as well", TimeSyncHealth{.synced = true, .rtt_us = 3'001}, 5'000,
       {.fabric_us = 5'000, .clock_uncertainty_us = 1'500, .wall_unix_us = 42}},
      {"a relay that disowns its clock withholds fabric time",
       relay({.clock_synchronized = false, .clock_max_error_us = 800}),
       5'000,
       {.clock_uncertainty_us = 800, .wall_unix_us = 42}},
      {"a relay that vouches for it keeps it", relay({.clock_synchronized = true}), 5'000,
       {.fabric_us = 5'000, .clock_uncertainty_us = 1'500, .wall_unix_us = 42}},
      {"a relay health without the member keeps it", relay({}), 5'000,
       {.fabric_us = 5'000, .clock_uncertainty_us = 1'500, .wall_unix_us = 42}},
      {"not synced: no fabric time, no round trip", TimeSyncHealth{}, std::nullopt, {.wall_unix_us = 42}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ft::clock_stamp_from(row.health, row.fabric_if_synced, 42), row.expected) << row.name;
  }
}

TEST(FrameJourney, TrackIsThePieceAfterTheFirstVideoChunk) {
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"velko/o1/r1/video/front", "front"},
      {"velko/o1/r1/video/front/video/x", "front"},
      {"velko/o1/r1/video/", ""},
      {"velko/o1/r1/lidar/top", "velko/o1/r1/lidar/top"},
      {"video/front", "video/front"},
  };
  for (const auto& [key, track] : rows) EXPECT_EQ(ft::track_of(key), track) << key;
}

TEST(FrameJourney, FabricStampedRecordAsItIsPublished) {
  const ft::PublishedFrame frame{.frame_seq = 18'446'744'073'709'551'615u,
                                 .capture_unix_us = 999'999'123,
                                 .keyframe = true,
                                 .encoded_size_bytes = 48'000,
                                 .expected_chunks = 40,
                                 .repair_packets = 4,
                                 .source_chunks_failed = 1,
                                 .source_bytes_accepted = 46'800,
                                 .wire_mode = "chunked_datagram"};
  const auto journey =
      ft::make_record("velko/o1/r1/video/front", frame, fabric_stamp(1'000'000'000), 2'500us, 7).journey();
  const auto text = velko::core::json::write(nlohmann::json(journey));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"capture_unix_us":"999999123","clock_uncertainty_us":1500,"clock_valid":true,"component":"robot",)"
            R"("encoded_size_bytes":48000,"epoch_ms":1000002.5,"expected_chunks":40,"fabric_us":1000002500,)"
            R"("frame_seq":"18446744073709551615","incident_id":null,"keyframe":true,"monotonic_ms":null,)"
            R"("record_id":"robot-frame-1000000000-7","record_type":"frame_source","repair_packets":4,)"
            R"("robot_publish_duration_ms":2.5,"robot_publish_end_epoch_ms":1000002.5,)"
            R"("robot_publish_end_fabric_us":1000002500,"robot_publish_start_epoch_ms":1000000.0,)"
            R"("robot_publish_start_fabric_us":1000000000,"schema_version":1,"session_id":null,)"
            R"("source_bytes_accepted":46800,"source_chunks_failed":1,"source_stage":"qurel_publish_handoff",)"
            R"("stream_epoch":1,"track":"front","wall_epoch_ms":1000002.507,"window_clock":null,)"
            R"("wire_mode":"chunked_datagram"})");
}

TEST(FrameJourney, WallClockStampHasNoFabricTime) {
  const auto journey =
      ft::make_record("k/video/rear", {.frame_seq = 3, .wire_mode = "x"}, wall_stamp(5'000'000'250), 1'250us, 9).journey();
  EXPECT_FALSE(journey.clock_valid);
  EXPECT_EQ(journey.fabric_us, std::nullopt);
  EXPECT_EQ(journey.robot_publish_start_fabric_us, std::nullopt);
  EXPECT_EQ(journey.robot_publish_end_fabric_us, std::nullopt);
  EXPECT_EQ(journey.capture_unix_us, std::nullopt);
  EXPECT_EQ(journey.epoch_ms, journey.wall_epoch_ms);
  EXPECT_DOUBLE_EQ(journey.epoch_ms, 5'000'001.5);
  EXPECT_DOUBLE_EQ(journey.robot_publish_start_epoch_ms, 5'000'000.25);
  EXPECT_DOUBLE_EQ(journey.robot_publish_duration_ms, 1.25);
  EXPECT_EQ(journey.record_id, "robot-frame-5000000250-9");
  const nlohmann::json value = journey;
  for (const char* key : {"fabric_us", "robot_publish_start_fabric_us", "robot_publish_end_fabric_us"}) {
    EXPECT_TRUE(value.at(key).is_null()) << key;
  }
}

TEST(FrameJourney, SumsSaturateAndNegativeDurationsCountAsNone) {
  const auto saturated = ft::make_record("k", {}, fabric_stamp(UINT64_MAX - 1), 5us, 1);
  EXPECT_EQ(saturated.journey().fabric_us, UINT64_MAX);
  EXPECT_EQ(saturated.end_us, UINT64_MAX);
  const auto backwards = ft::make_record("k", {}, wall_stamp(2'000), -3ms, 1);
  EXPECT_DOUBLE_EQ(backwards.journey().epoch_ms, 2.0);
  EXPECT_DOUBLE_EQ(backwards.journey().robot_publish_duration_ms, 0.0);
}

// A ring fed with wall-clock stamps at whole microseconds.
struct Feed {
  ft::FrameRing ring;

  std::uint32_t record(std::string_view track, std::uint64_t seq, std::uint64_t end_us = 1'000'000'000) {
    ring.append(ft::make_record("velko/o/r/video/" + std::string(track), {.frame_seq = seq}, wall_stamp(end_us), 0ns, seq));
    return newest().stream_epoch;
  }
  ft::RobotFrameJourney newest() const { return ring[ring.size() - 1]; }
  std::vector<double> ends() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < ring.size(); ++i) out.push_back(ring[i].epoch_ms);
    return out;
  }
};

TEST(StreamEpoch, StartsAtOneAndMovesOnWhenASequenceGoesBack) {
  Feed feed;
  EXPECT_EQ(feed.record("front", 5), 1u);
  EXPECT_EQ(feed.record("front", 6), 1u);
  EXPECT_EQ(feed.record("rear", 1), 1u) << "each track has its own epochs";
  EXPECT_EQ(feed.record("front", 6), 2u) << "an equal sequence";
  EXPECT_EQ(feed.record("front", 2), 3u) << "a lower sequence";
  EXPECT_EQ(feed.record("front", 3), 3u);
  EXPECT_EQ(feed.record("rear", 2), 1u);
}

TEST(StreamEpoch, RestartsOnceTheTracksJourneysWereAllEvicted) {
  Feed feed;
  EXPECT_EQ(feed.record("front", 5, 1'000'000'000), 1u);
  EXPECT_EQ(feed.record("front", 1, 1'000'000'000), 2u);
  EXPECT_EQ(feed.record("rear", 1, 1'070'000'000), 1u);
  ASSERT_EQ(feed.ring.size(), 1u) << "both front journeys were evicted";
  EXPECT_EQ(feed.record("front", 1, 1'070'000'000), 1u);
}

// The rule as written: the newest journey of the same track, found by scanning backwards, its
// frame_seq read as an unsigned decimal (a leading "+" allowed, anything else unreadable as 0).
std::uint32_t scanned_epoch(const ft::FrameRing& ring, std::string_view track, std::uint64_t seq) {
  for (std::size_t i = ring.size(); i-- > 0;) {
    const ft::RobotFrameJourney& journey = ring[i];
    if (journey.track != track) continue;
    std::string_view text = journey.frame_seq;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t previous = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), previous);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) previous = 0;
    if (seq > previous) return journey.stream_epoch;
    return journey.stream_epoch == UINT32_MAX ? UINT32_MAX : journey.stream_epoch + 1;
  }
  return 1;
}

TEST(StreamEpoch, TrackTableAgreesWithABackwardScanOnRandomSequences) {
  struct Run {
    std::uint32_t seed;
    // 300: beyond the ring's first storage (256), so that it grows, then full; 20: a small ring
    // whose track table is rebuilt again and again as new tracks come.
    std::size_t capacity;
  };
  for (const Run run : {Run{1, 300}, Run{2, 300}, Run{3, 300}, Run{4, 20}, Run{5, 20}}) {
    const std::uint32_t seed = run.seed;
    std::mt19937 random(seed);
    ft::FrameRing ring(run.capacity);
    std::uint64_t now_us = 1'000'000'000;
    std::size_t fullest = 0;
    for (int step = 0; step < 3'000; ++step) {
      // Four tracks that come back, and now and then one never seen before, so that the table
      // fills with tracks that left and is rebuilt.
      const std::string track = random() % 4 == 0 ? "new" + std::to_string(step)
                                                  : std::string(1, static_cast<char>('a' + random() % 4));
      const std::uint64_t seq = random() % 8;
      // Mostly forward by up to 100 ms, now and then a minute and more (eviction by age), or back
      // in time (a journey behind newer ones).
      const auto turn = random() % 200;
      if (turn == 0) {
        now_us += 61'000'000;
      } else if (turn < 5) {
        now_us -= std::min<std::uint64_t>(now_us, 30'000'000);
      } else {
        now_us += random() % 100'000;
      }
      const std::uint32_t expected = scanned_epoch(ring, track, seq);
      ring.append(ft::make_record("velko/o/r/video/" + track, {.frame_seq = seq}, wall_stamp(now_us), 0ns, step));
      ASSERT_EQ(ring[ring.size() - 1].stream_epoch, expected) << "seed " << seed << ", step " << step;
      fullest = std::max(fullest, ring.size());
    }
    EXPECT_EQ(fullest, run.capacity) << "seed " << seed << ": the sequence never filled the ring";
  }
}

TEST(FrameRing, HoldsTwentyThousandJourneys) {
  Feed feed;
  for (std::uint64_t seq = 1; seq <= ft::JOURNEY_CAPACITY + 1; ++seq) feed.record("front", seq);
  ASSERT_EQ(feed.ring.size(), ft::JOURNEY_CAPACITY);
  EXPECT_EQ(feed.ring[0].frame_seq, "2") << "the 20,001st journey evicted the oldest";
  EXPECT_EQ(feed.newest().frame_seq, "20001");
}

TEST(FrameRing, EvictsByWholeMillisecondsFromTheOldestEndOnly) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> ends_us;
    std::vector<double> kept_ms;
  };
  const std::vector<Row> rows = {
      {"60,000.999 ms later: the cutoff is whole milliseconds", {100'000'000, 160'000'999}, {100'000.0, 160'000.999}},
      {"60,001 ms later", {100'000'000, 160'001'000}, {160'001.0}},
      {"an old journey behind a newer one that stays",
       {200'000'000, 100'000'000, 170'000'000},
       {200'000.0, 100'000.0, 170'000.0}},
      {"stops at the first that stays", {100'000'000, 150'000'000, 120'000'000, 200'000'000}, {150'000.0, 120'000.0, 200'000.0}},
      {"before the epoch's first minute nothing goes by age", {0, 59'999'000}, {0.0, 59'999.0}},
  };
  for (const Row& row : rows) {
    Feed feed;
    for (const std::uint64_t end : row.ends_us) feed.record("front", 1, end);
    EXPECT_EQ(feed.ends(), row.kept_ms) << row.name;
  }
}

TEST(NetworkRing, EvictsSamplesOlderThanSixtySecondsAtTheNextAppend) {
  using Instant = std::chrono::steady_clock::time_point;
  const Instant t0 = Instant{} + 1000s;
  const auto sequences = [](const ft::NetworkRing& ring) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < ring.size(); ++i) out.push_back(ring[i].state.sequence_number);
    return out;
  };
  ft::NetworkRing ring;
  velko::network::network_state::NetworkState state;
  state.sequence_number = 1;
  ring.record_at(state, t0);
  state.sequence_number = 2;
  ring.record_at(state, t0 + 60s);
  EXPECT_EQ(sequences(ring), (std::vector<std::uint64_t>{1, 2})) << "exactly 60 s old stays";
  state.sequence_number = 3;
  ring.record_at(state, t0 + 60'001ms);
  EXPECT_EQ(sequences(ring), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(ring[1].recorded_at, t0 + 60'001ms);

  ft::NetworkRing small(2);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    state.sequence_number = n;
    small.record_at(state, t0);
  }
  EXPECT_EQ(sequences(small), (std::vector<std::uint64_t>{2, 3})) << "beyond its capacity";
}

}  // namespace
}  // namespace frame_telemetry_test
