// The output stage's parts on crafted access units, and on a hand-built encoder feeding it.
#include <velko/pipeline/codec.hpp>
#include <velko/pipeline/gst_output.hpp>

#include <velko/core/time_sync.hpp>
#include <velko/gst/app_sink.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>

#include <qurel/log/capture_sink.hpp>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace gst_output_test {
namespace {

using namespace std::chrono_literals;
namespace out = velko::pipeline::gst_output;
using velko::media_types::LidarFrameMask;
using velko::media_types::LidarMaskQueue;
using velko::media_types::VideoCodec;
using velko::media_types::video_types::EncodedFrame;
using Bytes = std::vector<std::byte>;

Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (const int x : v) b.push_back(static_cast<std::byte>(x));
  return b;
}

LidarFrameMask mask(std::uint64_t capture_us) { return {.mask = bytes({1, 2}), .capture_us = capture_us, .width = 4, .height = 2}; }

TEST(OutputStage, H264KeyframesByIdrHeader) {
  EXPECT_TRUE(out::is_h264_keyframe(bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88})));
  EXPECT_TRUE(out::is_h264_keyframe(bytes({0, 0, 1, 0x25, 0x88})));   // reference bits ignored
  EXPECT_FALSE(out::is_h264_keyframe(bytes({0, 0, 1, 0x85, 0x88})));  // forbidden bit set
  EXPECT_FALSE(out::is_h264_keyframe(bytes({0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x01, 0x02})));
  EXPECT_FALSE(out::is_h264_keyframe(bytes({0x65, 0x88, 0, 0, 1})));  // no start code before the IDR byte
}

TEST(OutputStage, Av1KeyframesByFrameObu) {
  struct Row {
    const char* name;
    Bytes tu;
    bool key;
  };
  const Row rows[] = {
      {"temporal delimiter, then a key frame OBU", bytes({0x12, 0x00, 0x32, 0x02, 0x10, 0xAA}), true},
      {"frame header OBU of a key frame", bytes({0x1A, 0x01, 0x10}), true},
      {"inter frame", bytes({0x12, 0x00, 0x32, 0x02, 0x30, 0xAA}), false},
      {"lone sequence header", bytes({0x0A, 0x02, 0x00, 0x00}), false},
      {"key frame OBU without a size runs to the end", bytes({0x30, 0x10, 0x00}), true},
      {"extension byte", bytes({0x36, 0x00, 0x01, 0x10}), true},
      {"extension byte missing", bytes({0x36}), false},
      {"forbidden bit", bytes({0x92, 0x00, 0x32, 0x01, 0x10}), false},
      {"reserved bit", bytes({0x33, 0x01, 0x10}), false},
      {"size past the end", bytes({0x32, 0x05, 0x10}), false},
      {"size cut inside its LEB128", bytes({0x32, 0x80}), false},
      {"tenth LEB128 byte above 1", bytes({0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), false},
      {"empty payload", bytes({0x32, 0x00}), false},
      {"empty", Bytes{}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(out::is_av1_keyframe(r.tu), r.key) << r.name;
}

TEST(OutputStage, FramesCarryFlagsTimesAndUnchangedBytes) {
  const auto unsynced = velko::core::GlobalTimeSyncGuard::install_unsynchronized();
  // H.265: only the delta-unit flag counts.
  EXPECT_TRUE(out::make_frame(bytes({1, 2, 3}), VideoCodec::H265, false, std::nullopt, std::nullopt, nullptr).keyframe);
  EXPECT_FALSE(out::make_frame(bytes({0, 0, 1, 0x26, 1}), VideoCodec::H265, true, std::nullopt, std::nullopt, nullptr).keyframe);
  // Garbage and truncated units: no keyframe, forwarded as they came.
  for (const Bytes& junk : {bytes({0xFF, 0x00, 0x00}), bytes({0, 0, 1}), bytes({0, 0, 1, 0x65})}) {
    for (const VideoCodec c : {VideoCodec::H264, VideoCodec::AV1}) {
      const EncodedFrame f = out::make_frame(junk, c, true, std::nullopt, std::nullopt, nullptr);
      EXPECT_EQ(f.data, junk);
      if (junk.size() != 4 || c != VideoCodec::H264) {
        EXPECT_FALSE(f.keyframe);
      }
    }
  }
  const EncodedFrame timed = out::make_frame(bytes({1}), VideoCodec::AV1, true, 33'366'666, 33'366'666, nullptr);
  EXPECT_EQ(timed.pts_us, 33366u);
  EXPECT_EQ(timed.capture_fabric_us, std::nullopt);  // the fabric clock is not synchronised
  EXPECT_EQ(out::make_frame(bytes({1}), VideoCodec::AV1, true, std::nullopt, std::nullopt, nullptr).pts_us, std::nullopt);
}

TEST(OutputStage, MasksPairOnRunningTime) {
  const auto unsynced = velko::core::GlobalTimeSyncGuard::install_unsynchronized();
  LidarMaskQueue q;
  q.push(100, mask(7));
  q.push(200, mask(0));
  q.push(300, mask(9));
  // Raw PTS shifted by the encoder; the running time is what was pushed.
  const EncodedFrame at200 = out::make_frame(bytes({1}), VideoCodec::AV1, true, 3'600'000'200'000, 200'000, &q);
  ASSERT_TRUE(at200.lidar_mask);
  EXPECT_EQ(at200.capture_fabric_us, 0u);  // the mask's time as recorded, 0 included
  EXPECT_EQ(at200.pts_us, 3'600'000'200u);
  const EncodedFrame at300 = out::make_frame(bytes({1}), VideoCodec::AV1, true, 300'000, 300'000, &q);
  ASSERT_TRUE(at300.lidar_mask);
  EXPECT_EQ(at300.capture_fabric_us, 9u);

  LidarMaskQueue gap;
  gap.push(100, mask(1));
  gap.push(300, mask(3));
  const EncodedFrame at250 = out::make_frame(bytes({1}), VideoCodec::AV1, true, 250'000, 250'000, &gap);
  EXPECT_FALSE(at250.lidar_mask);
  EXPECT_EQ(gap.take(300), mask(3));  // 100 went, 300 stayed
  // No presentation time: no mask, the fabric clock's time.
  gap.push(400, mask(4));
  EXPECT_FALSE(out::make_frame(bytes({1}), VideoCodec::AV1, true, std::nullopt, std::nullopt, &gap).lidar_mask);
}

TEST(OutputStage, FullChannelDropsAndWarnsAtTheFirstAndEveryThirtieth) {
  auto [tx, rx] = qurel::sync::Channel<EncodedFrame>::make(4);
  std::atomic<std::uint64_t> drops{0};
  qurel::log::CaptureSink sink;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(out::deliver(tx, EncodedFrame{}, drops, 2));
  EncodedFrame key;
  key.keyframe = true;
  EXPECT_FALSE(out::deliver(tx, key, drops, 2));
  EXPECT_TRUE(sink.contains("[gst appsink 2] frame channel full, dropped 1 frames total (keyframe=true)"));
  for (int i = 0; i < 29; ++i) out::deliver(tx, EncodedFrame{}, drops, 2);
  EXPECT_EQ(drops.load(), 30u);
  EXPECT_TRUE(sink.contains("[gst appsink 2] frame channel full, dropped 30 frames total (keyframe=false)"));
  EXPECT_FALSE(sink.contains("dropped 2 frames"));
  // A receiver that is gone drops too.
  { auto gone = std::move(rx); }
  EXPECT_FALSE(out::deliver(tx, EncodedFrame{}, drops, 2));
}

// The encoders shift raw presentation times; masks still pair, frame by frame, on what the
// source pushed.
TEST(OutputStage, MasksFollowTheirFramesThroughRealEncoders) {
  ASSERT_TRUE(velko::gst::init());
  const auto unsynced = velko::core::GlobalTimeSyncGuard::install_unsynchronized();
  struct Row {
    const char* encoder;
    VideoCodec codec;
  };
  for (const Row& r : {Row{"x264enc tune=zerolatency speed-preset=ultrafast", VideoCodec::H264},
                       Row{"x265enc tune=zerolatency speed-preset=ultrafast", VideoCodec::H265},
                       Row{"av1enc cpu-used=8 usage-profile=realtime", VideoCodec::AV1}}) {
    auto made = velko::gst::parse_launch(fmt::format(
        "appsrc name=src is-live=true do-timestamp=false format=time "
        "caps=video/x-raw,format=I420,width=64,height=64,framerate=10/1 ! videoconvert ! {} name=enc ! fakesink name=dummy",
        r.encoder));
    ASSERT_TRUE(made) << made.error();
    auto pipeline = velko::gst::Pipeline::from(std::move(*made));
    ASSERT_TRUE(pipeline);
    // Replace the placeholder sink by the output stage.
    GstElement* enc = pipeline->child("enc").get();
    GstElement* dummy = pipeline->child("dummy").get();
    gst_element_unlink(enc, dummy);
    gst_bin_remove(GST_BIN(pipeline->element().get()), dummy);
    auto stage = out::build_output(r.codec, 0);
    ASSERT_TRUE(stage) << stage.error();
    GstElement* prev = enc;
    for (auto& e : *stage) {
      gst_bin_add(GST_BIN(pipeline->element().get()), e.get());
      ASSERT_TRUE(gst_element_link(prev, e.get()));
      prev = e.get();
    }
    auto queue = std::make_shared<LidarMaskQueue>();
    auto [tx, rx] = qurel::sync::Channel<EncodedFrame>::make(64);
    out::install_callback(stage->back(), std::move(tx), queue, 0, r.codec);
    ASSERT_TRUE(pipeline->set_state(velko::gst::State::playing));

    GstAppSrc* src = velko::gst::as_app_src(pipeline->child("src"));
    constexpr int kFrames = 6;
    for (int i = 0; i < kFrames; ++i) {
      const std::uint64_t pts_ns = 5'000'000'000ull + static_cast<std::uint64_t>(i) * 100'000'000ull;
      queue->push(pts_ns / 1000, mask(1000 + static_cast<std::uint64_t>(i)));
      GstBuffer* buf = gst_buffer_new_allocate(nullptr, 64 * 64 * 3 / 2, nullptr);
      gst_buffer_memset(buf, 0, static_cast<guint8>(i * 40), 64 * 64 * 3 / 2);
      GST_BUFFER_PTS(buf) = pts_ns;
      GST_BUFFER_DURATION(buf) = 100'000'000;
      ASSERT_EQ(gst_app_src_push_buffer(src, buf), GST_FLOW_OK);
    }
    gst_app_src_end_of_stream(src);
    int seen = 0;
    while (seen < kFrames) {
      auto got = rx.receive_blocking(std::chrono::steady_clock::now() + 60s);
      ASSERT_TRUE(got && *got) << r.encoder << ": frame " << seen << " never came";
      const EncodedFrame& f = **got;
      ASSERT_TRUE(f.lidar_mask) << r.encoder << " frame " << seen << " pts_us " << f.pts_us.value_or(0);
      // Each frame carries the mask of its own image: the capture time says which.
      EXPECT_EQ(f.capture_fabric_us, 1000u + static_cast<std::uint64_t>(seen)) << r.encoder;
      ++seen;
    }
    ASSERT_TRUE(pipeline->set_state(velko::gst::State::null));
  }
}

}  // namespace
}  // namespace gst_output_test
