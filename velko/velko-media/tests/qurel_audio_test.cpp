#include <velko/media/gst_audio.hpp>
#include <velko/media/qurel_audio.hpp>

#include "publisher_fixture.hpp"
#include "video_receiving_end.hpp"

#include <velko/media_wire/message_kind.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <qurel/api/query.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace velko::media {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
using test::Message;

constexpr std::uint8_t kChunk = media_wire::to_byte(media_wire::MessageKind::AudioChunk);
constexpr std::uint8_t kRepair = media_wire::to_byte(media_wire::MessageKind::AudioRepair);

const AudioCaps kCaps{.sample_rate = 48000, .frame_ms = 20, .bitrate_bps = 64000, .channels = 2};

media_wire::ChunkHeader header_of(const Message& m) {
  return media_wire::ChunkHeader::parse_typed(m, media_wire::MessageKind::AudioChunk).value();
}

AudioFrame frame(std::size_t size, std::optional<std::uint64_t> capture_us = 1'700'000'000'000'000, bool discont = false) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size);
  return AudioFrame{.capture_us = capture_us, .data = std::move(data), .discont = discont};
}

// The robot's publisher on the track runtime and the operator's subscriber of its key.
class AudioPublisher : public ::testing::Test {
 protected:
  void open(unsigned window, float rate, media_testing::MediaSessionPairOptions options = {}) {
    pair_.emplace(test::roomy(std::move(options)));
    create(window, rate);
  }
  void create(unsigned window, float rate) {
    publisher_.emplace(runtime_->block_on([&]() -> qurel::asio::awaitable<QurelAudioPublisher> {
      co_return QurelAudioPublisher::create(pair_->robot(), "org", "robot", "mic", window, rate, kCaps).value();
    }()));
  }
  void subscribe() {
    audio_.emplace(pair_->operator_side()
                       .declare_subscriber(qurel::KeyExpr::try_from(key_))
                       .with(qurel::FifoChannel{16384})
                       .wait()
                       .value());
    ASSERT_TRUE(eventually([&] { return publisher_->has_subscribers(); }, 20s));
  }
  core::Result<void> publish(const AudioFrame& f) {
    return runtime_->block_on([&]() -> qurel::asio::awaitable<core::Result<void>> { co_return publisher_->publish_frame(f); }());
  }
  std::optional<Message> next() { return test::next_message(*audio_); }
  void shutdown() {
    runtime_->block_on(publisher_->shutdown());
    publisher_.reset();
  }
  ~AudioPublisher() override {
    if (publisher_) shutdown();
  }

  qurel::log::CaptureSink sink_;
  std::unique_ptr<rt::Runtime> runtime_ = std::move(rt::Runtime::multi_thread("audio-test", 2).value());
  std::optional<media_testing::MediaSessionPair> pair_;
  std::optional<QurelAudioPublisher> publisher_;
  std::optional<qurel::Subscriber> audio_;
  const std::string key_ = "velko/org/robot/audio/mic";
};

TEST_F(AudioPublisher, ClampsTheWindowAndANegativeRateAndThenSendsNoRepairs) {
  open(0, -1.0F);
  EXPECT_TRUE(sink_.contains("[audio mic] topic=velko/org/robot/audio/mic RLNC window=1 repair_rate=0.00"));
  ASSERT_NO_FATAL_FAILURE(subscribe());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(publish(frame(40)));
  for (std::uint64_t seq = 0; seq < 6; ++seq) {
    auto m = next();
    ASSERT_TRUE(m);
    ASSERT_EQ(std::to_integer<std::uint8_t>((*m)[0]), kChunk);
    EXPECT_EQ(header_of(*m).packet_seq, seq);
  }
  EXPECT_EQ(publisher_->stats().repairs_sent, 0u);
  EXPECT_EQ(test::next_message(*audio_, 200ms), std::nullopt);
}

TEST_F(AudioPublisher, ANaNRateSendsNoRepairs) {
  open(4, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(sink_.contains("RLNC window=4 repair_rate=0.00"));
}

TEST_F(AudioPublisher, SendsConsecutiveChunksAndARepairAfterEverySecondOverTheLatestFour) {
  open(4, 0.5F);
  ASSERT_NO_FATAL_FAILURE(subscribe());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(publish(frame(30 + static_cast<std::size_t>(i))));
  std::uint64_t next_seq = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> repairs;  // (base, count) after chunk seq - 1
  for (int i = 0; i < 12; ++i) {
    auto m = next();
    ASSERT_TRUE(m) << i;
    if (std::to_integer<std::uint8_t>((*m)[0]) == kChunk) {
      const auto h = header_of(*m);
      EXPECT_EQ(h.packet_seq, next_seq);
      EXPECT_EQ(h.frame_seq, next_seq);
      EXPECT_EQ(h.chunk_index, 0);
      EXPECT_EQ(h.chunk_count, 1);
      ++next_seq;
    } else {
      ASSERT_EQ(std::to_integer<std::uint8_t>((*m)[0]), kRepair);
      auto eq = transport_core::parse_rlnc_repair(std::span(*m).subspan(1));
      ASSERT_TRUE(eq);
      EXPECT_EQ(next_seq % 2, 0u) << "a repair follows every second chunk";
      EXPECT_EQ(eq->base + eq->coefficients.size(), next_seq) << "it covers up to the latest chunk";
      EXPECT_EQ(eq->coefficients.size(), std::min<std::uint64_t>(4, next_seq));
    }
  }
  EXPECT_EQ(next_seq, 8u);
  const AudioStats stats = publisher_->stats();
  EXPECT_EQ(stats.frames_sent, 8u);
  EXPECT_EQ(stats.repairs_sent, 4u);
}

TEST_F(AudioPublisher, WritesDiscontinuityAndCaptureTimeAndCountsTheBytes) {
  open(4, 0.0F);
  ASSERT_NO_FATAL_FAILURE(subscribe());
  ASSERT_TRUE(publish(frame(200, 1234, true)));
  ASSERT_TRUE(publish(frame(10, std::nullopt)));
  auto first = next();
  auto second = next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 232u);
  EXPECT_EQ(header_of(*first).flags, media_wire::chunk_flags::discontinuity);
  EXPECT_EQ(header_of(*first).capture_us, 1234u);
  const std::vector<std::uint8_t> payload = frame(200).data;
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), reinterpret_cast<const std::uint8_t*>(first->data()) + 32));
  EXPECT_EQ(header_of(*second).flags, 0);
  EXPECT_EQ(header_of(*second).capture_us, 0u);
  EXPECT_EQ(header_of(*second).packet_seq, 1u);
  EXPECT_EQ(publisher_->stats(), (AudioStats{.frames_sent = 2, .repairs_sent = 0, .bytes_sent = 232 + 42}));
}

TEST_F(AudioPublisher, FollowsSubscriberPresenceAndServesItsCaps) {
  open(4, 0.5F);
  EXPECT_FALSE(publisher_->has_subscribers());
  ASSERT_NO_FATAL_FAILURE(subscribe());
  EXPECT_TRUE(eventually([&] { return sink_.contains("[velko/org/robot/audio/mic] subscribers matched: false → true"); }));
  std::vector<std::string> answers;
  ASSERT_TRUE(eventually([&] {
    auto replies = pair_->operator_side().get(key_ + "/caps").wait();
    if (!replies) return false;
    while (auto reply = replies->recv_for(10s).value_or(std::nullopt)) {
      if (const qurel::Sample* s = reply->ok()) {
        const auto b = s->payload.to_bytes();
        answers.emplace_back(b.bytes().begin(), b.bytes().end());
      }
    }
    return !answers.empty();
  }, 20s));
  EXPECT_EQ(answers.front(), to_json(kCaps));
  audio_.reset();
  EXPECT_TRUE(eventually([&] { return !publisher_->has_subscribers(); }, 20s));
  EXPECT_TRUE(sink_.contains("[velko/org/robot/audio/mic] subscribers matched: true → false"));
}

TEST_F(AudioPublisher, AFailedPutSendsNoRepairCountsNothingAndUsesUpItsSequence) {
  open(1, 1.0F);
  ASSERT_NO_FATAL_FAILURE(subscribe());
  ASSERT_TRUE(publish(frame(20)));
  const AudioStats before = publisher_->stats();
  EXPECT_EQ(before.repairs_sent, 1u);
  ASSERT_TRUE(pair_->robot().close().wait());
  EXPECT_FALSE(publish(frame(20)));
  EXPECT_FALSE(publish(frame(20)));
  EXPECT_EQ(publisher_->stats(), before);
  EXPECT_EQ(publisher_->next_sequence(), 3u);
}

}  // namespace
}  // namespace velko::media

namespace velko::media {
namespace {

// Opus packets through a decoder of the operator's: how many decoded buffers came out, and
// whether the decoder reported an error.
struct Decoded {
  std::size_t buffers = 0;
  bool error = false;
};

Decoded decode_opus(const std::vector<std::vector<std::uint8_t>>& packets, int channels) {
  Decoded out;
  const std::string launch = fmt::format(
      "appsrc name=src format=time caps=audio/x-opus,rate=48000,channels={},channel-mapping-family=0 ! opusdec ! "
      "appsink name=sink sync=false",
      channels);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr) {
    ADD_FAILURE() << (error != nullptr ? error->message : "no pipeline");
    if (error != nullptr) g_error_free(error);
    return out;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstClockTime pts = 0;
  for (const auto& packet : packets) {
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = 20 * GST_MSECOND;
    pts += 20 * GST_MSECOND;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    ++out.buffers;
    gst_sample_unref(sample);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    out.error = true;
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

// A live test tone, captured, published through a relay that loses 5 % of the robot's
// datagrams, and rebuilt on the operator's side from chunks and repairs.
TEST_F(AudioPublisher, RepairsCarryAudioThroughFivePercentLoss) {
  media_testing::MediaSessionPairOptions options;
  options.through_relay = true;
  options.relay_seed = 7;
  open(4, 0.5F, options);
  ASSERT_NO_FATAL_FAILURE(subscribe());
  pair_->relay()->set(media_testing::Direction::to_target,
                      media_testing::Impairment{.loss = media_testing::LossModel::bernoulli(0.05)});

  auto capture = AudioPipeline::create(AudioTrackConfig{.name = "mic", .source_type = AudioSourceType::Test});
  ASSERT_TRUE(capture) << capture.error();
  auto handle = capture->start();
  ASSERT_TRUE(handle) << handle.error();
  constexpr std::uint64_t kFrames = 300;
  std::map<std::uint64_t, std::vector<std::uint8_t>> sent;
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    auto f = handle->frames.receive_blocking(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(f && *f) << "capture stalled at " << i;
    sent[i] = (*f)->data;
    ASSERT_TRUE(publish(**f));
  }
  capture->stop();

  transport_core::SlidingWindowDecoder decoder = transport_core::SlidingWindowDecoder::create(256, 1024);
  std::map<std::uint64_t, std::vector<std::uint8_t>> delivered;  // by sequence: the Opus packet
  std::size_t received_chunks = 0;
  const auto keep = [&](std::uint64_t seq, std::span<const std::byte> chunk) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    delivered[seq].assign(bytes + 32, bytes + chunk.size());
  };
  // The end of the stream is a silence: nothing for 5 s.
  while (auto m = test::next_message(*audio_, 5s)) {
    if (std::to_integer<std::uint8_t>((*m)[0]) == kChunk) {
      const auto seq = header_of(*m).packet_seq;
      ++received_chunks;
      keep(seq, *m);
      for (auto& [s, bytes] : decoder.add_source(seq, *m)) keep(s, bytes);
    } else if (auto eq = transport_core::parse_rlnc_repair(std::span(*m).subspan(1))) {
      for (auto& [s, bytes] : decoder.add_repair(*eq)) keep(s, bytes);
    }
  }
  EXPECT_GT(pair_->relay()->counters(media_testing::Direction::to_target).dropped, 0u);
  EXPECT_LT(received_chunks, kFrames) << "the relay lost no chunk";
  EXPECT_GT(delivered.size(), received_chunks) << "nothing was recovered";
  EXPECT_GE(delivered.size() * 100, kFrames * 99) << delivered.size() << " of " << kFrames;
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& [seq, packet] : delivered) {
    EXPECT_EQ(packet, sent.at(seq)) << seq;
    packets.push_back(packet);
  }
  const Decoded decoded = decode_opus(packets, handle->caps.channels);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(decoded.buffers, packets.size());
}

}  // namespace
}  // namespace velko::media
