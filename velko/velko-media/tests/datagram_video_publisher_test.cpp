#include "publisher_fixture.hpp"

#include <velko/media/datagram_video.hpp>
#include <velko/media/datagram_video_publisher.hpp>

#include <velko/media_testing/media_session_pair.hpp>
#include <velko/media_testing/nack_sender.hpp>
#include <velko/media_wire/encoder_control.hpp>
#include <velko/network/quic_bw.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace velko::media::datagram_video {
namespace {

using namespace std::chrono_literals;
using media_testing::MediaSessionPair;
using media_wire::WireMode;
using qurel::test_support::eventually;
using test::header_of;
using test::Message;

qurel_video::VideoFrame video_frame(std::size_t size, bool keyframe, std::uint64_t salt = 0) {
  qurel_video::VideoFrame frame;
  frame.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) frame.data[i] = static_cast<std::byte>(i * 13 + salt);
  frame.keyframe = keyframe;
  frame.capture_us = 1000 + salt;
  return frame;
}

std::vector<std::uint8_t> octets(std::span<const std::byte> bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return {data, data + bytes.size()};
}

// A chunked publisher on the robot's session.
class DatagramPublisher : public test::PublisherTest {
 protected:
  ~DatagramPublisher() override {
    if (publisher_) shutdown();
  }

  void open(const std::string& track, media_testing::MediaSessionPairOptions pair = {},
            track_settings::DatagramArqSettings arq = {}, std::optional<track_settings::AutoConfig> auto_config = {},
            std::optional<core::E2eCipher> cipher = {},
            std::optional<media_types::LidarSidecarChannel> sidecar = {}) {
    open_pair(track, std::move(pair));
    DatagramVideoOptions options{.session = pair_->robot(),
                                 .control_session = pair_->robot(),
                                 .org = "org",
                                 .robot = "robot",
                                 .kind = "video",
                                 .track = track,
                                 .arq = arq,
                                 .auto_config = auto_config,
                                 .cipher = std::move(cipher),
                                 .lidar_sidecar = std::move(sidecar)};
    auto created = on_runtime([&] { return DatagramVideoPublisher::create(std::move(options)); });
    ASSERT_TRUE(created) << created.error();
    publisher_ = std::move(*created);
    ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->robot(), key_));
  }
  void publish(qurel_video::VideoFrame frame) { ASSERT_TRUE(publisher_->publish_frame(std::move(frame))); }
  void shutdown() {
    runtime_->block_on(publisher_->shutdown());
    publisher_.reset();
  }

  std::unique_ptr<DatagramVideoPublisher> publisher_;
};

TEST_F(DatagramPublisher, NumbersChunksFromOneAndFollowsEverySecondWithARepair) {
  open("numbering", {}, {.window = 8, .repair_rate = 0.5F});
  publish(video_frame(5 * publisher_->chunk_payload(), true, 1));
  std::vector<Message> got;
  for (int i = 0; i < 7; ++i) {
    auto m = next();
    ASSERT_TRUE(m) << i;
    got.push_back(std::move(*m));
  }
  const std::vector<std::uint8_t> kinds{12, 12, 14, 12, 12, 14, 12};
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(static_cast<std::uint8_t>(got[i][0]), kinds[i]) << i;
  std::uint64_t seq = 0;
  for (const Message& m : got) {
    if (m[0] != std::byte{12}) continue;
    const auto h = header_of(m);
    EXPECT_EQ(h.packet_seq, ++seq);
    EXPECT_EQ(h.frame_seq, 1u);
    EXPECT_EQ(h.capture_us, 1001u);
    EXPECT_EQ(h.chunk_count, 5u);
    EXPECT_FALSE(h.reliable);
  }
}

TEST_F(DatagramPublisher, ReliableWireModeSendsWholeFramesWithoutRepairOrRetransmission) {
  open("reliable");
  publisher_->wire_mode().store(WireMode::Reliable);
  publish(video_frame(20'000, true, 2));
  const auto m = next();
  ASSERT_TRUE(m);
  const auto h = header_of(*m);
  EXPECT_TRUE(h.reliable);
  EXPECT_EQ(static_cast<std::uint8_t>((*m)[3]), 1);
  EXPECT_EQ(h.chunk_count, 1u);
  EXPECT_EQ(m->size(), media_wire::ChunkHeader::size + 20'000);
  EXPECT_FALSE(next(200ms));  // no repair follows
  // Nothing was kept for NACKs.
  auto [nacks, listener] = operator_publisher(key_ + "/nack");
  ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->operator_side(), key_ + "/nack"));
  const std::uint64_t seq = h.packet_seq;
  ASSERT_TRUE(nacks.put(qurel::QBytes(std::move(media_testing::datagram_nacks(std::span(&seq, 1))[0]))).wait());
  EXPECT_TRUE(eventually([&] { return publisher_->counters().not_found.load() == 1; }));
}

TEST_F(DatagramPublisher, ReliableFramesAllArriveThroughALossyPath) {
  open("reliable-lossy", {.through_relay = true, .relay_seed = 21});
  pair_->relay()->set_both(media_testing::Impairment{.loss = media_testing::LossModel::bernoulli(0.1)});
  publisher_->wire_mode().store(WireMode::Reliable);
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) publish(video_frame(8'000, i % 10 == 0, static_cast<std::uint64_t>(i)));
  for (int i = 0; i < kFrames; ++i) {
    const auto m = next(20s);
    ASSERT_TRUE(m) << "frame " << i;
    EXPECT_EQ(header_of(*m).frame_seq, static_cast<std::uint64_t>(i + 1));
    const auto payload = media_wire::chunk_payload(*m);
    EXPECT_EQ(std::vector<std::byte>(payload.begin(), payload.end()),
              video_frame(8'000, false, static_cast<std::uint64_t>(i)).data);
  }
  EXPECT_GT(pair_->relay()->counters(media_testing::Direction::to_target).dropped, 0u);
}

TEST_F(DatagramPublisher, RepairsAfterAReliableStretchRecoverLostChunks) {
  open("switch", {}, {.window = 8, .repair_rate = 0.5F});
  const std::size_t payload = publisher_->chunk_payload();
  test::Depacketizer operator_end;
  std::vector<std::uint64_t> withheld;
  const auto take = [&](std::size_t count, bool drop_some) {
    for (std::size_t i = 0; i < count; ++i) {
      auto m = next();
      ASSERT_TRUE(m);
      if (drop_some && (*m)[0] == std::byte{12} && header_of(*m).packet_seq % 4 == 0) {
        withheld.push_back(header_of(*m).packet_seq);  // lost on the way
        continue;
      }
      operator_end.on_message(*m);
    }
  };
  publish(video_frame(4 * payload, true, 1));  // 4 chunks + 2 repairs
  take(6, false);
  publisher_->wire_mode().store(WireMode::Reliable);
  publish(video_frame(3 * payload, false, 2));
  take(1, false);
  publisher_->wire_mode().store(WireMode::Datagram);
  publish(video_frame(8 * payload, false, 3));  // 8 chunks + 4 repairs
  take(12, true);
  ASSERT_EQ(withheld.size(), 2u);
  for (const std::uint64_t seq : withheld) EXPECT_TRUE(operator_end.recovered().contains(seq)) << seq;
  ASSERT_TRUE(operator_end.frames().contains(3));
  EXPECT_EQ(operator_end.frames().at(3), video_frame(8 * payload, false, 3).data);
}

TEST_F(DatagramPublisher, AnswersNacksForKeyframeChunksOnly) {
  open("nacks", {}, {.deadline = 10'000});  // a 5 s hold: the repeat below falls inside it
  publish(video_frame(2 * publisher_->chunk_payload(), true, 1));  // packet_seq 1, 2
  publish(video_frame(100, false, 2));                             // packet_seq 3
  while (next(300ms)) {
  }
  auto [nacks, listener] = operator_publisher(key_ + "/nack");
  ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->operator_side(), key_ + "/nack"));
  const auto nack = [&](std::vector<std::uint64_t> seqs) {
    ASSERT_TRUE(nacks.put(qurel::QBytes(std::move(media_testing::datagram_nacks(seqs)[0]))).wait());
  };
  nack({2});
  const auto copy = next();
  ASSERT_TRUE(copy);
  EXPECT_EQ(header_of(*copy).packet_seq, 2u);
  EXPECT_EQ(header_of(*copy).flags, media_wire::chunk_flags::keyframe | media_wire::chunk_flags::retransmitted);
  nack({3, 2, 99});  // a P-frame chunk, the same keyframe chunk again, an unknown one
  ASSERT_TRUE(eventually([&] { return publisher_->counters().nacks_in.load() == 4; }));
  ASSERT_TRUE(nacks.put(qurel::QBytes(std::vector<std::uint8_t>(13, 13))).wait());
  ASSERT_TRUE(eventually([&] { return publisher_->counters().malformed_nacks.load() == 1; }));
  const DatagramCounters& c = publisher_->counters();
  EXPECT_EQ(c.retransmitted.load(), 1u);
  EXPECT_EQ(c.pframe_skipped.load(), 1u);
  EXPECT_EQ(c.deduplicated.load(), 1u);
  EXPECT_EQ(c.not_found.load(), 1u);
  EXPECT_FALSE(next(200ms));
}

TEST_F(DatagramPublisher, FollowsEncoderControlAndSubscriberPresence) {
  qurel::log::CaptureSink sink;
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  const core::E2eCipher cipher(key);
  open("control", {}, {}, {}, cipher);
  // The publisher's matching task learns of the subscriber on its own, after the test did; the
  // new-subscriber flag (false → true) is the last thing it sets.
  ASSERT_TRUE(eventually([&] { return publisher_->new_subscriber().exchange(false); }));
  EXPECT_TRUE(publisher_->has_subscribers());
  EXPECT_TRUE(network::quic_bw::track_subscribers_flag().borrow());
  auto codec = publisher_->codec_switch_receiver();
  auto [control, listener] = operator_publisher(key_ + "/encoder");
  ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->operator_side(), key_ + "/encoder"));
  const auto send = [&](const media_wire::EncoderCommand& command, bool seal) {
    std::vector<std::byte> message;
    media_wire::write_encoder_control(message, command);
    std::vector<std::uint8_t> bytes = octets(message);
    if (seal) bytes = cipher.seal(key_ + "/encoder", bytes).value();
    ASSERT_TRUE(control.put(qurel::QBytes(std::move(bytes))).wait());
  };
  send(media_wire::KeyframeRequest{.command = 1}, false);  // not sealed: dropped
  ASSERT_TRUE(eventually([&] {
    return sink.contains("Track 'control': dropping encoder control that failed e2e authentication: ");
  }));
  EXPECT_FALSE(publisher_->keyframe_requested().load());
  for (const std::uint8_t command : {1, 2}) {
    send(media_wire::KeyframeRequest{.command = command}, true);
    ASSERT_TRUE(eventually([&] { return publisher_->keyframe_requested().exchange(false); })) << int{command};
  }
  send(media_wire::LongTermReferenceAck{.sequence = 5}, true);  // ignored here
  std::vector<std::byte> spaced;
  media_wire::write_encoder_control(spaced, media_wire::CodecSwitch{.encoder = "x"});
  const std::string name = "  nvh265enc \t";
  spaced.resize(media_wire::encoder_control_header_size);
  for (const char ch : name) spaced.push_back(static_cast<std::byte>(ch));
  ASSERT_TRUE(control.put(qurel::QBytes(cipher.seal(key_ + "/encoder", octets(spaced)).value())).wait());
  ASSERT_TRUE(eventually([&] { return codec.borrow() == std::optional<std::string>("nvh265enc"); }));
  EXPECT_FALSE(publisher_->keyframe_requested().load());
  EXPECT_TRUE(sink.contains("Codec switch requested for track 'control': encoder=nvh265enc"));
}

TEST_F(DatagramPublisher, ShutdownEndsEveryTaskAndUndeclaresItsEntities) {
  qurel::log::CaptureSink sink;
  open("shutdown", {}, {}, track_settings::AutoConfig{});
  EXPECT_EQ(publisher_->wire_mode().load(), WireMode::Reliable);  // an automatic track starts reliable
  ASSERT_TRUE(eventually([&] { return sink.contains("[auto-mode robot/shutdown] supervisor up"); }));
  auto [nacks, nack_listener] = operator_publisher(key_ + "/nack");
  auto [control, control_listener] = operator_publisher(key_ + "/encoder");
  const auto matching = [](const qurel::MatchingListener& listener) {
    const auto status = listener.handler().recv_for(20s);
    return status && *status && (*status)->matching;
  };
  ASSERT_TRUE(matching(nack_listener));
  ASSERT_TRUE(matching(control_listener));
  shutdown();
  const auto unmatched = [](const qurel::MatchingListener& listener) {
    const auto status = listener.handler().recv_for(20s);
    return status && *status && !(*status)->matching;
  };
  EXPECT_TRUE(unmatched(nack_listener));
  EXPECT_TRUE(unmatched(control_listener));
}

TEST_F(DatagramPublisher, SendsTheMaskOfAFrameWithItsLastChunksSequence) {
  auto [sidecar, masks] = media_types::make_lidar_sidecar_channel();
  open("lidar", {}, {}, {}, {}, sidecar);
  qurel_video::VideoFrame frame = video_frame(3 * publisher_->chunk_payload(), true, 1);
  frame.lidar_mask = media_types::LidarFrameMask{.mask = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{4}},
                                                 .capture_us = 77,
                                                 .width = 2,
                                                 .height = 2};
  publish(std::move(frame));
  auto message = masks.try_receive();
  ASSERT_TRUE(message && *message);
  const auto& mask = std::get<media_types::LidarMaskMessage>(**message);
  EXPECT_EQ(mask.frame_seq, 3u);
  EXPECT_EQ(mask.capture_us, 77u);
  EXPECT_EQ(mask.width, 2u);
}

TEST_F(DatagramPublisher, TakesTheSmallestPathMtuOfTheQuicConnections) {
  open("pmtu", {}, {.window = 8});
  // A connection of the test's own with a small path, published until the publisher saw it.
  qurel::links::QuicStats small;
  small.connection_id = 0xD6A70001;
  small.current_mtu = 600;
  ASSERT_TRUE(eventually([&] {
    small.sampled_at = std::chrono::steady_clock::now();
    qurel::links::stats::publish(small);
    publisher_->refresh_chunker_mtu();
    return publisher_->chunk_payload() == chunk_payload_for(600, 8);
  }));
  publisher_->requested_window().store(16);
  publish(video_frame(100, true));
  EXPECT_EQ(publisher_->chunk_payload(), chunk_payload_for(600, 16));
  qurel::links::stats::remove(small.connection_id);
}

TEST_F(DatagramPublisher, RepairCompletesEveryFrameThroughALossyPath) {
  open("lossy", {.through_relay = true, .relay_seed = 5}, {.window = 8, .repair_rate = 0.5F});
  pair_->relay()->set(media_testing::Direction::to_target,
                      media_testing::Impairment{.loss = media_testing::LossModel::bernoulli(0.05)});
  constexpr std::uint64_t kFrames = 2'000;
  // The publisher runs at most this many frames ahead of the newest one the operator's side has
  // seen, so that the operator keeps up on a busy machine: what is lost is what the relay drops.
  constexpr std::uint64_t kAhead = 8;
  test::Depacketizer operator_end;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> seen{0};
  std::thread reader([&] {
    while (auto m = next(done.load() ? 1s : 20s)) {
      operator_end.on_message(*m);
      if (m->size() < 2 || (*m)[0] != std::byte{media_wire::to_byte(media_wire::MessageKind::VideoChunk)}) continue;
      if (const auto header = media_wire::ChunkHeader::parse(*m); header && header->frame_seq > seen.load()) {
        seen.store(header->frame_seq);
      }
    }
  });
  for (std::uint64_t i = 1; i <= kFrames; ++i) {
    // Lost frames hold nothing up for long: the chunks of a later frame move `seen` on.
    (void)eventually([&] { return seen.load() + kAhead >= i; });
    publish(video_frame(2'500, i % 100 == 1, i));
  }
  done = true;
  reader.join();
  // The last frames may lack the repairs that would follow them: a repair covers the window's
  // last 8 packets, and every frame has at least one.
  const std::uint64_t settled = kFrames - 2 * kAhead;
  std::uint64_t missing = 0;
  for (std::uint64_t f = 1; f <= settled; ++f) {
    if (!operator_end.frames().contains(f)) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << settled << " frames; recovered chunks: " << operator_end.recovered().size();
  EXPECT_GT(operator_end.recovered().size(), 0u);
  EXPECT_EQ(publisher_->counters().source_put_errors.load(), 0u);
}

TEST_F(DatagramPublisher, RecordsEveryFrameInTheTelemetryAFailedOneWithItsFailedChunks) {
  const std::string track = "telemetry";
  ASSERT_TRUE(test::journeys_of(track).empty());  // also switches recording on
  open(track, {}, {.window = 8, .repair_rate = 0.5F});
  const std::size_t payload = publisher_->chunk_payload();
  publish(video_frame(5 * payload, true, 1));  // five chunks, a repair after the second and fourth
  publisher_->wire_mode().store(WireMode::Reliable);
  publish(video_frame(3'000, false, 2));
  publisher_->wire_mode().store(WireMode::Datagram);
  ASSERT_TRUE(pair_->robot().close().wait());
  // Every put fails now: the frame step still ends and the frame is on record.
  ASSERT_TRUE(publisher_->publish_frame(video_frame(3 * payload, false, 3)));
  EXPECT_EQ(publisher_->counters().source_put_errors.load(), 3u);

  const std::size_t chunk = media_wire::ChunkHeader::size + payload;
  test::expect_journeys(
      test::journeys_of(track),
      {{1, 1001, true, 5 * payload, 5, 2, 0, 5 * chunk, "chunked_datagram"},
       {2, 1002, false, 3'000, 1, 0, 0, media_wire::ChunkHeader::size + 3'000, "chunked_reliable"},
       // Two repairs: the half owed since the first frame and three more halves.
       {3, 1003, false, 3 * payload, 3, 2, 3, 0, "chunked_datagram"}});
}

TEST_F(DatagramPublisher, ReportsItsEgressPressureEveryHundredAndFiftyFrames) {
  network::network_state::PUBLISHER_PRESSURE_ENABLED.store(true);
  qurel::log::CaptureSink sink;
  const test::SilentQuicConnection silent(0xD6A7E001);
  open("egress", {.link = media_testing::MediaLink::udp});
  ASSERT_TRUE(eventually([&] { return publisher_->has_subscribers(); }));
  const std::string audit = "[" + key_ + "] egress audit: ";
  const auto since = std::chrono::steady_clock::now();
  for (std::uint64_t i = 1; i < 150; ++i) publish(video_frame(100, i == 1, i));
  EXPECT_FALSE(sink.contains(audit));
  EXPECT_EQ(test::egress_reported_since(since).egress_deficit_windows, 0u);

  publish(video_frame(100, false, 150));
  // 150 one-chunk frames of 132 bytes were accepted; nothing left on the one QUIC connection.
  EXPECT_TRUE(sink.contains(audit + "puts_accepted=150 (19KB) subs=true"));
  network::network_state::PublisherPressure pressure = test::egress_reported_since(since);
  EXPECT_EQ(pressure.egress_deficit_windows, 1u);
  EXPECT_EQ(pressure.wire_egress_ratio, 0.0F);
  EXPECT_FALSE(pressure.sustained);

  for (std::uint64_t i = 151; i <= 300; ++i) publish(video_frame(100, false, i));
  pressure = test::egress_reported_since(since);
  EXPECT_EQ(pressure.egress_deficit_windows, 2u);  // a second short window in a row
  EXPECT_TRUE(pressure.sustained);
}

}  // namespace
}  // namespace velko::media::datagram_video
