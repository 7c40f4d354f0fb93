// The receive decoder thread: the NAL scan, codec detection, the decoder choice, the queue's
// policy, and real decoding through GStreamer with good and bad access units.
#include "encoded_clip.hpp"

#include <velko/gst/init.hpp>
#include <velko/media/receiver_shared.hpp>
#include <velko/media/video_receive_decoder.hpp>

#include <qurel/test_support/eventually.hpp>
#include <qurel/test_support/scoped_env.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <stop_token>

namespace {

using namespace std::chrono_literals;
namespace vr = velko::media::video_receive;
using velko::media::testing::AccessUnit;
using velko::media::testing::encode_clip;
using velko::media::testing::kX264;

TEST(AnnexBNalFirstBytes, ReadsTheByteAfterEachStartCode) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  } cases[] = {
      {{0, 0, 1, 0x65}, {0x65}},
      {{0, 0, 0, 1, 0x67}, {0x67}},
      {{0, 0, 1}, {}},
      {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0x88}, {0x67, 0x68, 0x65}},
      {{0x12, 0, 0x0A}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vr::annex_b_nal_first_bytes(c.in), c.out);
  }
}

TEST(CodecDetection, ScoresNalTypesAndObus) {
  auto nals = [](std::initializer_list<std::uint8_t> headers) {
    std::vector<std::uint8_t> data;
    for (auto h : headers) data.insert(data.end(), {0, 0, 0, 1, h, 0x11});
    return data;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::optional<vr::Codec> codec;
  } cases[] = {
      {"H.264 SPS, PPS, IDR: 8 to 0", nals({0x67, 0x68, 0x65}), vr::Codec::H264},
      {"H.265 VPS, SPS, PPS, IDR: 12 to 1", nals({0x40, 0x42, 0x44, 0x26}), vr::Codec::H265},
      {"0x01 alone: 1 to 1", nals({0x01}), std::nullopt},
      {"top bit set is skipped", nals({0x80 | 0x67, 0x01}), std::nullopt},
      {"no start code, OBU type 4", {0x22, 0x00}, std::nullopt},
      {"no start code, OBU type 2", {0x12, 0x00}, vr::Codec::Av1},
      {"no start code, top bit set", {0x92, 0x00}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vr::detect_codec(c.data), c.codec) << c.name;
  }
}

TEST(DecoderCandidates, OptionThenEnvironmentThenRegistry) {
  {
    qurel::test_support::ScopedEnv env("VELKO_GST_DECODER", " avdec_h264 ");
    EXPECT_EQ(vr::decoder_candidates(vr::Codec::H265, std::nullopt), std::vector<std::string>{"avdec_h264"});
    EXPECT_EQ(vr::decoder_candidates(vr::Codec::H265, std::string(" my dec ")), std::vector<std::string>{" my dec "});
  }
  qurel::test_support::ScopedEnv unset("VELKO_GST_DECODER", std::nullopt);
  // None of the hardware decoders exists on this machine.
  EXPECT_EQ(vr::decoder_candidates(vr::Codec::H264, std::nullopt), std::vector<std::string>{"avdec_h264"});
  qurel::test_support::ScopedEnv blank("VELKO_GST_DECODER", "  ");
  EXPECT_EQ(vr::decoder_candidates(vr::Codec::H264, std::nullopt), std::vector<std::string>{"avdec_h264"});
}

TEST(DecoderLaunchText, PlacesParserCapsAndDecoder) {
  EXPECT_EQ(vr::decoder_launch_text(vr::Codec::H264, "vtdec"),
            "appsrc name=src is-live=true format=time do-timestamp=false block=false max-buffers=1 max-bytes=0 "
            "max-time=0 min-latency=0 max-latency=0 ! h264parse config-interval=-1 disable-passthrough=true ! "
            "video/x-h264,stream-format=avc,alignment=au ! vtdec ! videoconvert n-threads=1 ! video/x-raw,format=RGBA "
            "! appsink name=sink sync=false async=false max-buffers=1 drop=true wait-on-eos=false emit-signals=true");
  EXPECT_NE(vr::decoder_launch_text(vr::Codec::Av1, "nvv4l2decoder")
                .find("! av1parse ! nvv4l2decoder disable-dpb=true ! nvvidconv ! video/x-raw,format=RGBA !"),
            std::string::npos);
}

vr::VideoFrame decoded(std::uint64_t sequence) {
  return vr::VideoFrame{.capture_timestamp_us = std::nullopt, .rgba = {1, 2, 3, 4}, .sequence = sequence, .width = 1, .height = 1};
}

TEST(ReceiverQueue, KeepsTheNewestFramesAndCountsTheRest) {
  vr::ReceiverShared shared(2);
  for (std::uint64_t s = 1; s <= 5; ++s) shared.push_decoded(decoded(s));
  EXPECT_EQ(shared.frames_decoded.load(), 5u);
  EXPECT_EQ(shared.frames_dropped.load(), 3u);
  EXPECT_EQ(shared.try_recv()->value().sequence, 4u);
  EXPECT_EQ(shared.recv(0ns)->sequence, 5u);
  EXPECT_EQ(shared.recv(0ns).error(), vr::VideoReceiveError::timeout());
  EXPECT_EQ(shared.recv(20ms).error(), vr::VideoReceiveError::timeout());

  shared.push_decoded(decoded(6));
  shared.mark_dead("first reason");
  shared.mark_dead("second reason");
  shared.push_decoded(decoded(7));  // closed: only counted
  EXPECT_EQ(shared.frames_dropped.load(), 4u);
  EXPECT_EQ(shared.try_recv()->value().sequence, 6u);
  EXPECT_EQ(shared.try_recv().error(), vr::VideoReceiveError::closed("first reason"));
  EXPECT_EQ(shared.recv(std::nullopt).error(), vr::VideoReceiveError::closed("first reason"));
}

TEST(ReceiverQueue, AWaitingReaderWakesForAFrameAndForDeath) {
  vr::ReceiverShared shared(2);
  std::jthread pusher([&] { shared.push_decoded(decoded(9)); });
  EXPECT_EQ(shared.recv(std::nullopt)->sequence, 9u);
  std::jthread killer([&] { shared.mark_dead("gone"); });
  EXPECT_EQ(shared.recv(std::nullopt).error(), vr::VideoReceiveError::closed("gone"));
}

TEST(PackRgba, CopiesRowsOutOfAPaddedFrame) {
  std::vector<std::uint8_t> mapped(32);
  for (std::size_t i = 0; i < mapped.size(); ++i) mapped[i] = static_cast<std::uint8_t>(i);
  auto packed = vr::pack_rgba(mapped, 2, 2, 16);
  ASSERT_TRUE(packed.has_value());
  std::vector<std::uint8_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
  EXPECT_EQ(*packed, expected);

  EXPECT_EQ(vr::pack_rgba(std::span(mapped).first(23), 2, 2, 16).error().message(), "short RGBA frame: need 24, got 23");
  EXPECT_EQ(vr::pack_rgba(std::span(mapped).first(15), 2, 2, 8).error().message(), "short RGBA frame: need 16, got 15");
  EXPECT_EQ(vr::pack_rgba(std::span(mapped).first(16), 2, 2, 8)->size(), 16u);
}

TEST(FrameMetaMap, HoldsThreeHundredEntriesDroppingTheOldest) {
  vr::FrameMetaMap map;
  for (std::uint64_t i = 0; i <= 300; ++i) map.insert(i * 10, vr::FrameMeta{.capture_timestamp_us = std::nullopt, .sequence = i, .keyframe = false});
  EXPECT_EQ(map.size(), 300u);
  EXPECT_EQ(map.take(0), vr::FrameMeta{});  // evicted
  EXPECT_EQ(map.take(10).sequence, 1u);
  EXPECT_EQ(map.take(3000).sequence, 300u);
  EXPECT_EQ(map.size(), 298u);
}

// A decoder thread fed by the test as the ingest task feeds it.
class DecoderThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(velko::gst::init().has_value()); }

  void start(std::optional<vr::Codec> codec, std::optional<std::string> decoder = std::nullopt,
             std::size_t queue = 512) {
    shared_ = std::make_shared<vr::ReceiverShared>(queue);
    auto [tx, rx] = qurel::sync::Channel<vr::EncodedFrame>::make(32);
    tx_.emplace(std::move(tx));
    auto thread = vr::spawn_decoder_thread(std::move(rx), codec, std::move(decoder), shared_);
    ASSERT_TRUE(thread.has_value());
    thread_ = std::move(*thread);
  }

  void TearDown() override {
    tx_.reset();
    if (thread_.thread.joinable()) thread_.thread.join();
    if (thread_.panicked) {
      EXPECT_FALSE(thread_.panicked->load());
    }
  }

  // Sends units as frames with sequence first + i and capture time 1000 + sequence.
  void feed(const std::vector<AccessUnit>& units, std::uint64_t first) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      std::uint64_t sequence = first + i;
      tx_->send_blocking(vr::EncodedFrame{.capture_timestamp_us = 1000 + sequence,
                                          .data = units[i].data,
                                          .sequence = sequence,
                                          .keyframe = units[i].keyframe},
                         std::stop_token());
    }
  }

  // The next decoded frame; fails the test when none comes within a generous bound.
  std::optional<vr::VideoFrame> next() {
    auto frame = shared_->recv(60s);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }

  std::shared_ptr<vr::ReceiverShared> shared_;
  std::optional<qurel::sync::Channel<vr::EncodedFrame>::Sender> tx_;
  vr::DecoderThread thread_;
};

TEST_F(DecoderThread, DecodesEachCodecToRgbaWithItsFramesMetadata) {
  struct Case {
    const char* name;
    std::string encoder;
    std::optional<vr::Codec> codec;
    // AV1's parser, told no alignment, completes a temporal unit when the next one begins.
    std::size_t held_back = 0;
  } cases[] = {
      {"H.264, detected", kX264, std::nullopt},
      {"H.265 through avdec_h265",
       "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! h265parse config-interval=-1 ! "
       "video/x-h265,stream-format=byte-stream,alignment=au",
       vr::Codec::H265},
      {"AV1 through av1dec, detected", "av1enc cpu-used=8 usage-profile=realtime ! av1parse", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto units = encode_clip(c.encoder, 12, 160, 120);
    ASSERT_EQ(units.size(), 12u);
    start(c.codec);
    feed(units, 100);
    for (std::size_t i = 0; i + c.held_back < units.size(); ++i) {
      auto frame = next();
      ASSERT_TRUE(frame.has_value()) << shared_->closed_message();
      EXPECT_EQ(frame->width, 160u);
      EXPECT_EQ(frame->height, 120u);
      EXPECT_EQ(frame->rgba.size(), 160u * 120u * 4u);
      ASSERT_GE(frame->sequence, 100u);
      ASSERT_LT(frame->sequence, 112u);
      EXPECT_EQ(frame->keyframe, units[frame->sequence - 100].keyframe);
      EXPECT_EQ(frame->capture_timestamp_us, 1000 + frame->sequence);
    }
    EXPECT_FALSE(shared_->is_closed());
    TearDown();
  }
}

TEST_F(DecoderThread, AnUnknownDecoderKillsTheReceiverWithItsName) {
  auto units = encode_clip(kX264, 1, 64, 48);
  start(std::nullopt, "avdec_nonexistent");
  feed(units, 1);
  auto frame = next();
  ASSERT_FALSE(frame.has_value());
  EXPECT_TRUE(shared_->closed_message().starts_with("build decode pipeline with avdec_nonexistent: "))
      << shared_->closed_message();
  thread_.thread.join();  // the thread ends on its own after the failure
}

TEST_F(DecoderThread, ATruncatedKeyframeLeavesTheReceiverAlive) {
  auto units = encode_clip(kX264, 45, 160, 120);
  ASSERT_TRUE(units[0].keyframe);
  ASSERT_TRUE(units[30].keyframe);
  units[0].data.resize(units[0].data.size() / 2);
  start(vr::Codec::H264);
  feed(units, 0);
  std::set<std::uint64_t> after_next_keyframe;
  while (after_next_keyframe.size() < 15) {
    auto frame = next();
    ASSERT_TRUE(frame.has_value()) << shared_->closed_message();
    if (frame->sequence >= 30) after_next_keyframe.insert(frame->sequence);
  }
  EXPECT_FALSE(shared_->is_closed());
}

TEST_F(DecoderThread, ANewSpsMidStreamGivesFramesOfTheNewSize) {
  auto small = encode_clip(kX264, 5, 160, 120);
  auto large = encode_clip(kX264, 5, 320, 240);
  start(vr::Codec::H264);
  feed(small, 0);
  feed(large, 5);
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> sizes;
  while (sizes.size() < 10) {
    auto frame = next();
    ASSERT_TRUE(frame.has_value()) << shared_->closed_message();
    EXPECT_EQ(frame->rgba.size(), std::size_t{frame->width} * frame->height * 4);
    sizes[frame->sequence] = {frame->width, frame->height};
  }
  EXPECT_EQ(sizes[4], std::make_pair(160u, 120u));
  EXPECT_EQ(sizes[5], std::make_pair(320u, 240u));
  EXPECT_EQ(sizes[9], std::make_pair(320u, 240u));
}

TEST_F(DecoderThread, GarbageBeyondTheDecodersErrorLimitKillsTheReceiver) {
  auto units = encode_clip(kX264, 3, 160, 120);
  // avdec_h264 ignores decoding errors unless it is given a limit; the decoder option is pasted
  // into the launch text, so the application may set one.
  start(vr::Codec::H264, "avdec_h264 max-errors=2");
  feed(units, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next().has_value()) << shared_->closed_message();
  std::vector<AccessUnit> garbage;
  for (int i = 0; i < 40; ++i) {
    AccessUnit unit{{0, 0, 0, 1, 0x41}, false};
    for (int b = 0; b < 400; ++b) unit.data.push_back(static_cast<std::uint8_t>((b * 37 + i * 11) | 0x01));
    garbage.push_back(std::move(unit));
  }
  // The ingest side stops offering frames once the receiver died: feed until then.
  for (std::size_t i = 0; i < garbage.size() && !shared_->is_closed(); ++i) {
    feed({garbage[i]}, 10 + i);
  }
  EXPECT_TRUE(qurel::test_support::eventually([&] { return shared_->is_closed(); }, 60s));
  EXPECT_TRUE(shared_->closed_message().starts_with("GStreamer decoder error in ")) << shared_->closed_message();
  EXPECT_EQ(shared_->try_recv().error().kind, vr::VideoReceiveError::Kind::Closed);
}

}  // namespace
