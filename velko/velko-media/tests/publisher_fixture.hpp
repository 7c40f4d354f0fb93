// What the publishers' tests share: a MediaSessionPair (the robot's transmission queue made
// roomy, see roomy()), a track runtime, the operator's subscriber of the track's video key,
// publishers of the operator's own with their matching listeners, and readers of what the
// publishers told the frame telemetry and the network state.
#pragma once

#include "video_receiving_end.hpp"

#include <velko/media_testing/media_session_pair.hpp>
#include <velko/network/frame_telemetry.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/links/quic/quic_stats.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::media::test {

// The robot's transmission queue for real-time messages holds 16 batches and lets a droppable
// message wait 1 s for one (the defaults: 2 batches, 1 ms), so that a frame's burst of
// datagrams is not cut short by a busy test machine: what is lost is what the test loses.
// (50 ms was not enough: a sanitized suite at twice the cores held the queue's writer back
// for longer: puts took up to 59 ms, past that wait, and frames went missing that the repairs
// of the relay's losses alone would have completed.)
inline media_testing::MediaSessionPairOptions roomy(media_testing::MediaSessionPairOptions options = {}) {
  options.settings.emplace_back("transport/link/tx/queue/size/real_time", "16");
  options.settings.emplace_back("transport/link/tx/queue/congestion_control/drop/wait_before_drop", "1000000");
  return options;
}

// The journeys the process-wide frame telemetry holds for `track`, oldest first. Recording is
// switched on for the whole process (nothing switches it off).
inline std::vector<network::frame_telemetry::RobotFrameJourney> journeys_of(const std::string& track) {
  network::frame_telemetry::ENABLED.store(true);
  std::vector<network::frame_telemetry::RobotFrameJourney> out;
  auto ring = network::frame_telemetry::ring().lock();
  for (std::size_t i = 0; i < ring->size(); ++i) {
    auto journey = (*ring)[i];
    if (journey.track == track) out.push_back(std::move(journey));
  }
  return out;
}

// Checks the journeys against what the publisher should have said of each frame.
inline void expect_journeys(const std::vector<network::frame_telemetry::RobotFrameJourney>& got,
                            const std::vector<network::frame_telemetry::PublishedFrame>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& j = got[i];
    const auto& e = expected[i];
    EXPECT_EQ(j.frame_seq, std::to_string(e.frame_seq)) << i;
    EXPECT_EQ(j.capture_unix_us, e.capture_unix_us ? std::optional(std::to_string(*e.capture_unix_us)) : std::nullopt)
        << i;
    EXPECT_EQ(j.keyframe, e.keyframe) << i;
    EXPECT_EQ(j.encoded_size_bytes, e.encoded_size_bytes) << i;
    EXPECT_EQ(j.expected_chunks, e.expected_chunks) << i;
    EXPECT_EQ(j.repair_packets, e.repair_packets) << i;
    EXPECT_EQ(j.source_chunks_failed, e.source_chunks_failed) << i;
    EXPECT_EQ(j.source_bytes_accepted, e.source_bytes_accepted) << i;
    EXPECT_EQ(j.wire_mode, e.wire_mode) << i;
    EXPECT_GE(j.robot_publish_duration_ms, 0.0) << i;
  }
}

// The tracks' egress pressure as the network state holds it, counting only the reports made
// after `since`: read as of `since` + 10 s, when every earlier report is too old to count, so
// that other tests' tracks in the process do not show.
inline network::network_state::PublisherPressure egress_reported_since(std::chrono::steady_clock::time_point since) {
  return network::network_state::process_signals()
      .external_snapshot_at(since + std::chrono::seconds(10))
      .publisher_pressure;
}

// A QUIC connection of the test's own in the process-wide registry that has sent nothing since
// it opened but keeps receiving: every window the publishers report falls short of its puts.
// Removed when the test ends.
class SilentQuicConnection {
 public:
  explicit SilentQuicConnection(std::uint64_t connection_id) : id_(connection_id) {
    qurel::links::QuicStats stats;
    stats.sampled_at = std::chrono::steady_clock::now();
    stats.connection_id = id_;
    stats.udp_rx_bytes = 4'000;
    qurel::links::stats::publish(stats);
  }
  ~SilentQuicConnection() { qurel::links::stats::remove(id_); }
  SilentQuicConnection(const SilentQuicConnection&) = delete;
  SilentQuicConnection& operator=(const SilentQuicConnection&) = delete;

 private:
  std::uint64_t id_;
};

class PublisherTest : public ::testing::Test {
 protected:
  // Opens the pair and subscribes the operator to "velko/org/robot/video/{track}".
  void open_pair(const std::string& track, media_testing::MediaSessionPairOptions options = {}) {
    pair_.emplace(roomy(std::move(options)));
    track_ = track;
    key_ = "velko/org/robot/video/" + track;
    video_.emplace(pair_->operator_side()
                       .declare_subscriber(qurel::KeyExpr::try_from(key_))
                       .with(qurel::FifoChannel{16384})
                       .wait()
                       .value());
  }
  // Runs `make` (a creation) on a thread of the track's runtime.
  template <class Make>
  auto on_runtime(Make make) {
    using R = decltype(make());
    return runtime_->block_on([&]() -> qurel::asio::awaitable<R> { co_return make(); }());
  }
  std::optional<Message> next(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return next_message(*video_, patience);
  }
  // A publisher of the operator's, with its matching listener.
  std::pair<qurel::Publisher, qurel::MatchingListener> operator_publisher(const std::string& key) {
    auto publisher = pair_->operator_side().declare_publisher(qurel::KeyExpr::try_from(key)).wait().value();
    auto listener = publisher.matching_listener().wait().value();
    return {std::move(publisher), std::move(listener)};
  }

  // Declared first: the runtime goes last, after the publishers were shut down.
  std::unique_ptr<rt::Runtime> runtime_ = std::move(rt::Runtime::multi_thread("track-test", 2).value());
  std::optional<media_testing::MediaSessionPair> pair_;
  std::string track_;
  std::string key_;
  std::optional<qurel::Subscriber> video_;
};

}  // namespace velko::media::test
