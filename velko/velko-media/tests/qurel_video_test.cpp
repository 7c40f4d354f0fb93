#include "publisher_fixture.hpp"

#include <velko/media/qurel_video.hpp>

#include <velko/media_testing/nack_sender.hpp>
#include <velko/media_wire/encoder_control.hpp>
#include <velko/media_wire/nack_report.hpp>
#include <velko/media_wire/whole_frame.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/network/tcp_stats.hpp>

#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace velko::media::qurel_video {
namespace {

using namespace std::chrono_literals;
using media_testing::MediaSessionPair;
using qurel::test_support::eventually;
using test::Message;
using track_settings::VideoReliability;

const Instant t0 = Instant{} + 1h;

VideoFrame whole_frame_of(std::size_t size, bool keyframe, std::uint64_t salt, std::optional<std::uint64_t> capture) {
  VideoFrame frame;
  frame.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) frame.data[i] = static_cast<std::byte>(i * 5 + salt);
  frame.keyframe = keyframe;
  frame.capture_us = capture;
  return frame;
}

media_wire::WholeFrame parsed(const Message& m) { return media_wire::parse_whole_frame(m).value(); }

TEST(LtrState, MarksKeyframesForcedFramesAndEveryThirtiethAndTakesOnlyHigherAcks) {
  LtrState ltr(30);
  EXPECT_TRUE(ltr.mark(0, true, false));
  for (std::uint64_t seq = 1; seq < 30; ++seq) EXPECT_FALSE(ltr.mark(seq, false, false)) << seq;
  EXPECT_TRUE(ltr.mark(30, false, false));
  EXPECT_TRUE(ltr.mark(31, false, true));  // asked for: marked at once
  EXPECT_EQ(ltr.last_marked(), 31u);
  EXPECT_TRUE(ltr.acknowledge(10));
  EXPECT_TRUE(ltr.recovery_pending.exchange(false));
  EXPECT_FALSE(ltr.acknowledge(10));
  EXPECT_FALSE(ltr.acknowledge(9));
  EXPECT_FALSE(ltr.recovery_pending.load());
  EXPECT_TRUE(ltr.acknowledge(12));
  EXPECT_EQ(ltr.acked_seq.load(), 12u);
}

TEST(RttSmoother, StartsWithTheFirstSampleThenWeighsANewOneAtThreeTenths) {
  RttSmoother rtt;
  EXPECT_EQ(rtt.value(), std::nullopt);
  EXPECT_DOUBLE_EQ(rtt.add(1000), 1000);
  EXPECT_DOUBLE_EQ(rtt.add(2000), 1300);
  EXPECT_DOUBLE_EQ(*rtt.value(), 1300);
}

TEST(WholeFrameNackStats, ReportsEveryTenSecondsWhenNacksCame) {
  NackStatsWindow window(t0);
  window.counts().received = 3;
  window.counts().retransmitted = 2;
  window.counts().not_found = 1;
  EXPECT_EQ(window.roll(t0 + 9s, 1500), std::nullopt);
  EXPECT_EQ(window.roll(t0 + 10s, 1500), "NACK stats: received=3 retransmitted=2 not_found=1 deduped=0 rtt=1.5ms");
  EXPECT_EQ(window.roll(t0 + 20s, 1500), std::nullopt);
}

class WholeFramePublisher : public test::PublisherTest {
 protected:
  ~WholeFramePublisher() override {
    if (publisher_) {
      runtime_->block_on(publisher_->shutdown());
      publisher_.reset();
    }
  }

  void open(const std::string& track, VideoReliability reliability, media_testing::MediaSessionPairOptions pair = {},
            std::optional<core::E2eCipher> cipher = {}) {
    open_pair(track, std::move(pair));
    QurelVideoOptions options{.session = pair_->robot(),
                              .control_session = pair_->robot(),
                              .org = "org",
                              .robot = "robot",
                              .kind = "video",
                              .track = track,
                              .reliability = reliability,
                              .cipher = std::move(cipher),
                              .lidar_sidecar = std::nullopt};
    auto created = on_runtime([&] { return QurelVideoPublisher::create(std::move(options)); });
    ASSERT_TRUE(created) << created.error();
    publisher_ = std::move(*created);
    ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->robot(), key_));
  }
  void publish(VideoFrame frame) { ASSERT_TRUE(publisher_->publish_frame(std::move(frame))); }
  // Puts a pub/sub NACK for `seqs` from the operator.
  void nack(const std::vector<std::uint64_t>& seqs) {
    if (!nacks_) {
      nacks_.emplace(operator_publisher(key_ + "/nack").first);
      ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->operator_side(), key_ + "/nack"));
    }
    ASSERT_TRUE(nacks_->put(qurel::QBytes(std::move(media_testing::pubsub_nacks(seqs)[0]))).wait());
  }

  std::unique_ptr<QurelVideoPublisher> publisher_;
  std::optional<qurel::Publisher> nacks_;
};

TEST_F(WholeFramePublisher, NumbersFromZeroAndMarksLongTermReferences) {
  open("marks", VideoReliability::Reliable);
  EXPECT_TRUE(publisher_->keyframe_requested().load());  // created set
  publish(whole_frame_of(300, true, 0, std::nullopt));
  for (std::uint64_t seq = 1; seq <= 30; ++seq) publish(whole_frame_of(100, false, seq, 5'000 + seq));
  VideoFrame forced = whole_frame_of(100, false, 31, 5'031);
  forced.force_long_term_reference = true;
  publish(std::move(forced));
  std::vector<media_wire::WholeFrame> frames;
  std::vector<Message> messages;
  for (int i = 0; i < 32; ++i) {
    auto m = next();
    ASSERT_TRUE(m) << i;
    messages.push_back(std::move(*m));
  }
  const media_wire::WholeFrame first = parsed(messages[0]);
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(first.kind, media_wire::MessageKind::WholeFrame);  // kind 5: no capture time
  EXPECT_LT(first.time_us, 10'000'000u);                      // since the publisher started
  EXPECT_EQ(first.flags, 0x03);
  EXPECT_EQ(std::vector<std::byte>(first.payload.begin(), first.payload.end()),
            whole_frame_of(300, true, 0, std::nullopt).data);
  for (std::uint64_t seq = 1; seq <= 31; ++seq) {
    const media_wire::WholeFrame f = parsed(messages[seq]);
    EXPECT_EQ(f.sequence, seq);
    EXPECT_EQ(f.kind, media_wire::MessageKind::WholeFrameCapture);
    EXPECT_EQ(f.capture_us, 5'000 + seq);
    EXPECT_EQ(f.flags, seq == 30 || seq == 31 ? 0x02 : 0x00) << seq;
  }
  EXPECT_EQ(publisher_->next_sequence(), 32u);
}

TEST_F(WholeFramePublisher, SealsFramesForTheVideoKey) {
  std::array<std::uint8_t, 32> key{};
  key.fill(4);
  const core::E2eCipher cipher(key);
  open("sealed", VideoReliability::Reliable, {}, cipher);
  publish(whole_frame_of(200, true, 1, 42));
  const auto m = next();
  ASSERT_TRUE(m);
  const media_wire::WholeFrame f = parsed(*m);
  EXPECT_EQ(f.flags, 0x07);
  const auto* data = reinterpret_cast<const std::uint8_t*>(f.payload.data());
  const auto opened = cipher.open(key_, std::span<const std::uint8_t>(data, f.payload.size()));
  ASSERT_TRUE(opened);
  const std::vector<std::byte> plain = whole_frame_of(200, true, 1, 42).data;
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), reinterpret_cast<const std::uint8_t*>(plain.data())));
}

TEST_F(WholeFramePublisher, MixedReliabilityLosesOnlyFramesThatAreNotKeyframes) {
  qurel::log::CaptureSink sink;
  open("mixed", VideoReliability::Mixed, {.through_relay = true, .relay_seed = 8});
  EXPECT_TRUE(sink.contains("Mixed reliability: P-frames best-effort, keyframes/NACK reliable"));
  pair_->relay()->set(media_testing::Direction::to_target,
                      media_testing::Impairment{.loss = media_testing::LossModel::bernoulli(0.3)});
  constexpr std::uint64_t kFrames = 100;
  for (std::uint64_t seq = 0; seq < kFrames; ++seq) publish(whole_frame_of(200, seq % 10 == 0, seq, 1 + seq));
  // The last frame is a keyframe, sent after all the others and reliably.
  publish(whole_frame_of(200, true, kFrames, 1 + kFrames));
  std::set<std::uint64_t> got;
  while (!got.contains(kFrames)) {
    auto m = next(20s);
    ASSERT_TRUE(m) << got.size() << " frames arrived";
    got.insert(parsed(*m).sequence);
  }
  std::size_t lost_p = 0;
  for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
    if (seq % 10 == 0) {
      EXPECT_TRUE(got.contains(seq)) << "keyframe " << seq;
    } else if (!got.contains(seq)) {
      ++lost_p;
    }
  }
  EXPECT_GT(lost_p, 0u);
}

TEST_F(WholeFramePublisher, AReliableTrackDeliversEveryFrameInOrderThroughALossyPath) {
  open("reliable-lossy", VideoReliability::Reliable, {.through_relay = true, .relay_seed = 13});
  pair_->relay()->set_both(media_testing::Impairment{.loss = media_testing::LossModel::bernoulli(0.1)});
  constexpr std::uint64_t kFrames = 60;
  for (std::uint64_t seq = 0; seq < kFrames; ++seq) publish(whole_frame_of(3'000, seq % 30 == 0, seq, 1 + seq));
  for (std::uint64_t seq = 0; seq < kFrames; ++seq) {
    const auto m = next(20s);
    ASSERT_TRUE(m) << seq;
    EXPECT_EQ(parsed(*m).sequence, seq);
  }
  EXPECT_GT(pair_->relay()->counters(media_testing::Direction::to_target).dropped, 0u);
}

TEST_F(WholeFramePublisher, AnswersNacksFromTheLast64FramesOnceEachAndReportsTheRoundTrip) {
  qurel::log::CaptureSink sink;
  open("nack", VideoReliability::Reliable);
  for (std::uint64_t seq = 0; seq < 70; ++seq) publish(whole_frame_of(150, seq == 0, seq, 1 + seq));
  std::vector<Message> sent;
  for (int i = 0; i < 70; ++i) sent.push_back(next().value());
  const std::uint64_t lost_before = network::tcp_stats::PACKETS_LOST.load();
  const QurelVideoCounters& c = publisher_->counters();
  // The next answer, past round-trip reports: the first is due 2 s after the responder
  // started, which a loaded machine can reach before these NACKs are answered.
  const auto next_answer = [&] {
    std::optional<Message> m = next();
    while (m && media_wire::parse_nack_report(*m)) m = next();
    return m;
  };

  nack({69});
  const auto again = next_answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, sent[69]);  // unchanged
  nack({5});                    // the ring holds 6 to 69
  nack({69});                   // re-sent a moment ago
  ASSERT_TRUE(eventually([&] { return c.nacks_received.load() == 3; }));
  EXPECT_EQ(c.not_found.load(), 1u);
  EXPECT_EQ(c.deduplicated.load(), 1u);

  // 10 bytes announcing 2 sequences are refused; 11 bytes announcing one are taken.
  std::vector<std::uint8_t> short_nack = media_testing::pubsub_nacks(std::vector<std::uint64_t>{67, 66})[0];
  short_nack.resize(10);
  ASSERT_TRUE(nacks_->put(qurel::QBytes(std::move(short_nack))).wait());
  std::vector<std::uint8_t> long_nack = media_testing::pubsub_nacks(std::vector<std::uint64_t>{68})[0];
  long_nack.push_back(0xEE);
  ASSERT_TRUE(nacks_->put(qurel::QBytes(std::move(long_nack))).wait());
  const auto copy = next_answer();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, sent[68]);
  EXPECT_EQ(c.truncated_nacks.load(), 1u);
  EXPECT_TRUE(sink.contains("NACK: truncated payload: expected 18 bytes, got 10"));
  EXPECT_EQ(network::tcp_stats::PACKETS_LOST.load() - lost_before, 4u);

  // A round-trip report comes once 2 s passed since the responder started.
  std::optional<std::uint32_t> report;
  for (std::uint64_t seq = 60; seq > 6 && !report; --seq) {
    nack({seq});
    while (auto m = next(200ms)) {
      if (auto rtt = media_wire::parse_nack_report(*m)) report = rtt;
    }
  }
  ASSERT_TRUE(report);
  const std::uint64_t stored = network::tcp_stats::RTT_US.load();
  EXPECT_TRUE(*report == stored || *report == stored + 1) << *report << " " << stored;  // rounded, truncated
}

TEST_F(WholeFramePublisher, StoresOnlyHigherLongTermReferenceAcknowledgements) {
  open("ltr-ack", VideoReliability::Reliable);
  auto [control, listener] = operator_publisher(key_ + "/encoder");
  ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair_->operator_side(), key_ + "/encoder"));
  const auto ack = [&](std::uint64_t seq) {
    std::vector<std::byte> message;
    media_wire::write_encoder_control(message, media_wire::LongTermReferenceAck{.sequence = seq});
    const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
    ASSERT_TRUE(control.put(qurel::QBytes(std::span<const std::uint8_t>(data, message.size()))).wait());
  };
  ack(10);
  ASSERT_TRUE(eventually([&] { return publisher_->ltr().recovery_pending.exchange(false); }));
  // The same acknowledgement again, then a keyframe request: once the request shows, the repeat
  // was read before it.
  publisher_->keyframe_requested().store(false);
  ack(10);
  std::vector<std::byte> request;
  media_wire::write_encoder_control(request, media_wire::KeyframeRequest{.command = 1});
  const auto* data = reinterpret_cast<const std::uint8_t*>(request.data());
  ASSERT_TRUE(control.put(qurel::QBytes(std::span<const std::uint8_t>(data, request.size()))).wait());
  ASSERT_TRUE(eventually([&] { return publisher_->keyframe_requested().load(); }));
  EXPECT_FALSE(publisher_->ltr().recovery_pending.load());
  ack(12);
  ASSERT_TRUE(eventually([&] { return publisher_->ltr().acked_seq.load() == 12; }));
  EXPECT_TRUE(publisher_->ltr().recovery_pending.load());
}

TEST_F(WholeFramePublisher, RefusesTheChunkedReliabilities) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  open_pair("chunked");
  for (const VideoReliability reliability : {VideoReliability::Datagram, VideoReliability::Automatic}) {
    EXPECT_DEATH(on_runtime([&] {
                   return QurelVideoPublisher::create({.session = pair_->robot(),
                                                       .control_session = pair_->robot(),
                                                       .org = "org",
                                                       .robot = "robot",
                                                       .kind = "video",
                                                       .track = "chunked",
                                                       .reliability = reliability,
                                                       .cipher = std::nullopt,
                                                       .lidar_sidecar = std::nullopt});
                 }),
                 "Datagram/Automatic must be dispatched to DatagramVideoPublisher in track_manager");
  }
}

TEST_F(WholeFramePublisher, RecordsEveryFrameInTheTelemetryAFailedPutWithItsModeText) {
  const std::string track = "telemetry-mixed";
  ASSERT_TRUE(test::journeys_of(track).empty());  // also switches recording on
  open(track, VideoReliability::Mixed);
  publish(whole_frame_of(200, true, 0, 7'000));
  publish(whole_frame_of(300, false, 1, std::nullopt));
  ASSERT_TRUE(pair_->robot().close().wait());
  EXPECT_FALSE(publisher_->publish_frame(whole_frame_of(400, false, 2, 7'002)));
  EXPECT_FALSE(publisher_->publish_frame(whole_frame_of(500, true, 3, 7'003)));

  constexpr std::size_t header = media_wire::WholeFrameHeader::size;
  test::expect_journeys(test::journeys_of(track),
                        {{0, 7'000, true, 200, 1, 0, 0, header + 200, "frame_message_reliable"},
                         {1, std::nullopt, false, 300, 1, 0, 0, header + 300, "frame_message_best_effort"},
                         {2, 7'002, false, 400, 1, 0, 1, 0, "frame_message_best_effort"},
                         {3, 7'003, true, 500, 1, 0, 1, 0, "frame_message_reliable"}});
}

TEST_F(WholeFramePublisher, ReportsItsEgressPressureWithEveryHundredAndFiftiethSequence) {
  network::network_state::PUBLISHER_PRESSURE_ENABLED.store(true);
  qurel::log::CaptureSink sink;
  const test::SilentQuicConnection silent(0xD6A7E002);
  open("egress", VideoReliability::BestEffort, {.link = media_testing::MediaLink::udp});
  ASSERT_TRUE(eventually([&] { return publisher_->has_subscribers(); }));
  const std::string audit = "[" + key_ + "] egress audit: ";
  const auto since = std::chrono::steady_clock::now();
  publish(whole_frame_of(100, true, 0, 1));  // sequence 0 closes the first window
  EXPECT_TRUE(sink.contains(audit + "puts_accepted=1 (0KB) subs=true"));
  network::network_state::PublisherPressure pressure = test::egress_reported_since(since);
  EXPECT_EQ(pressure.egress_deficit_windows, 1u);
  EXPECT_EQ(pressure.wire_egress_ratio, 0.0F);

  for (std::uint64_t seq = 1; seq < 150; ++seq) publish(whole_frame_of(100, false, seq, 1 + seq));
  EXPECT_EQ(test::egress_reported_since(since).egress_deficit_windows, 1u);
  publish(whole_frame_of(100, false, 150, 151));
  // Frames 1 to 150, 118 bytes each, accepted; nothing left on the one QUIC connection.
  EXPECT_TRUE(sink.contains(audit + "puts_accepted=150 (17KB) subs=true"));
  pressure = test::egress_reported_since(since);
  EXPECT_EQ(pressure.egress_deficit_windows, 2u);
  EXPECT_TRUE(pressure.sustained);
}

}  // namespace
}  // namespace velko::media::qurel_video
