// The encoder levers on live pipelines over the fakes and on x264 tracks, and the resize rule.
#include <velko/pipeline/codec.hpp>
#include <velko/pipeline/gst_control.hpp>
#include <velko/pipeline/gst_pipeline.hpp>
#include <velko/pipeline_test/fake_elements.hpp>

#include "frame_reading.hpp"

#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace gst_control_test {
namespace {

using namespace std::chrono_literals;
namespace ctl = velko::pipeline::gst_control;
namespace fake = velko::pipeline_test;
using velko::media_types::VideoEncoder;
using velko::media_types::VideoSourceType;
using velko::media_types::VideoTrackConfig;
using velko::media_types::VideoTrackHandle;
using velko::media_types::video_types::EncodedFrame;
using velko::pipeline::CropRect;
using velko::pipeline::VideoPipeline;
using Size = std::pair<std::uint32_t, std::uint32_t>;
using velko::pipeline_tests::next_frame;
using velko::pipeline_tests::sps_of;

VideoTrackConfig track(VideoEncoder encoder) {
  VideoTrackConfig t;
  t.name = "cam";
  t.source_type = VideoSourceType::GStreamer;
  t.gstreamer_pipeline = "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1";
  t.encoder = encoder;
  t.fps = 30;
  t.bitrate = 1000;
  return t;
}

// Reads up to `limit` frames until one satisfies `done`.
template <class F>
bool frames_until(VideoTrackHandle& h, int limit, F done) {
  for (int i = 0; i < limit; ++i) {
    if (done(next_frame(h))) return true;
  }
  return false;
}

TEST(Resize, ClampsToTheNativeFrameAndTheScaleLimit) {
  struct Row {
    const char* name;
    Size request;
    std::optional<Size> native;
    std::optional<CropRect> crop;
    Size want;
    std::optional<CropRect> want_crop;
    std::vector<std::string> warnings;
  };
  const Row rows[] = {
      {"8x8 on 1080p: 16x16, then the scale limit", {8, 8}, Size{1920, 1080}, {}, {120, 68}, {},
       {"Track 'cam': requested resize 16x16 exceeds VIC scale ratio (base 1920x1080), clamping to 120x68"}},
      {"odd request on 720p", {1281, 721}, Size{1280, 720}, {}, {1280, 720}, {}, {}},
      {"no native size: evening only", {1281, 721}, {}, {}, {1280, 720}, {}, {}},
      {"crop origin outside", {640, 360}, Size{1920, 1080}, CropRect{1920, 0, 100, 100}, {640, 360}, {},
       {"Track 'cam': invalid crop origin 1920,0 for native 1920x1080; ignoring crop"}},
      {"crop width clamped to the frame", {640, 360}, Size{1920, 1080}, CropRect{1900, 0, 100, 100}, {640, 360},
       CropRect{1900, 0, 20, 100}, {}},
      {"crop too small after the clamp", {640, 360}, Size{1920, 1080}, CropRect{1910, 0, 100, 100}, {640, 360}, {},
       {"Track 'cam': crop too small after clamp (10x100); ignoring crop"}},
      {"scale limit against the kept crop", {16, 16}, Size{1920, 1080}, CropRect{0, 0, 640, 480}, {40, 30},
       CropRect{0, 0, 640, 480},
       {"Track 'cam': requested resize 16x16 exceeds VIC scale ratio (base 640x480), clamping to 40x30"}},
      {"crop without a native size is left as given", {640, 360}, {}, CropRect{5000, 0, 1, 1}, {640, 360},
       CropRect{5000, 0, 1, 1}, {}},
  };
  for (const Row& r : rows) {
    const ctl::ResizePlan plan = ctl::plan_resize("cam", r.request.first, r.request.second, r.native, r.crop);
    EXPECT_EQ(Size(plan.width, plan.height), r.want) << r.name;
    EXPECT_EQ(plan.crop, r.want_crop) << r.name;
    EXPECT_EQ(plan.warnings, r.warnings) << r.name;
  }
}

TEST(EncoderControl, LeversOnAPipelineNotRunningSayNothing) {
  auto p = VideoPipeline::create({.tracks = {track(VideoEncoder::X264)}});
  ASSERT_TRUE(p) << p.error();
  std::optional<CropRect> crop;
  qurel::log::CaptureSink sink;
  const auto pull = [&] {
    p->set_bitrate("cam", 2000);
    p->request_keyframe("cam");
    p->set_intra_refresh("cam", true);
    p->set_gop("cam", 30);
    p->set_output_resolution("cam", 160, 120, crop);
  };
  pull();
  EXPECT_TRUE(sink.lines().empty()) << sink.lines().front().text;
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  p->stop();
  const auto before = sink.lines().size();
  pull();
  EXPECT_EQ(sink.lines().size(), before);
}

TEST(EncoderControl, NvencLeversOverTheFakes) {
  fake::register_default_fakes({fake::property("qp-range")});
  VideoTrackConfig t = track(VideoEncoder::NvH264);
  t.min_bitrate_kbps = 1000;
  t.max_bitrate_kbps = 5000;
  auto p = VideoPipeline::create({.tracks = {t}, .keyframe_distance = -1.0});
  ASSERT_TRUE(p) << p.error();
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  VideoTrackHandle& h = (*handles)[0];
  ASSERT_TRUE(next_frame(h).keyframe);
  qurel::log::CaptureSink sink;

  p->set_bitrate("cam", 2500);
  EXPECT_TRUE(sink.contains("Set nvenc_0 bitrate to 2500 kbps (2500000 bps)"));
  p->set_bitrate("no such track", 3000);  // falls back to the first track
  EXPECT_TRUE(sink.contains("Set nvenc_0 bitrate to 3000 kbps (3000000 bps)"));

  p->set_gop("cam", 0);
  EXPECT_TRUE(sink.contains("Encoder nvenc_0 exposes no GOP-interval property"));
  p->set_intra_refresh("cam", true);
  EXPECT_TRUE(sink.contains("Encoder nvenc_0 has no runtime intra-refresh property — GDR is build-time on this "
                            "encoder; brain request (true) needs a pipeline rebuild to apply"));

  // No periodic keyframes: the next one is the one asked for.
  p->request_keyframe("cam");
  EXPECT_TRUE(sink.contains("Triggered force-IDR action on nvenc_0"));
  EXPECT_TRUE(frames_until(h, 90, [](const EncodedFrame& f) { return f.keyframe; }));

  std::optional<CropRect> crop;
  p->set_output_resolution("cam", 160, 120, crop);
  EXPECT_TRUE(sink.contains("Track 'cam': resize to 160x120"));
  p->request_keyframe("cam");  // the new size's SPS comes with the next keyframe
  EXPECT_TRUE(frames_until(h, 90, [](const EncodedFrame& f) { return f.keyframe && sps_of(f) && sps_of(f)->width == 160u; }));
}

TEST(EncoderControl, WritesReachTheEncoderInKbitPerSecond) {
  fake::register_default_fakes({fake::property("qp-range")});
  VideoTrackConfig t = track(VideoEncoder::NvH264);
  t.min_bitrate_kbps = 1000;
  t.max_bitrate_kbps = 5000;
  VideoTrackConfig va = track(VideoEncoder::VaH264);
  va.name = "va";
  auto p = VideoPipeline::create({.tracks = {t, va}});
  ASSERT_TRUE(p) << p.error();
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  qurel::log::CaptureSink sink;
  p->set_bitrate("cam", 2500);
  p->set_bitrate("va", 2500);
  p->set_gop("va", 1);
  const auto nv = fake::recorded_writes("nvenc_0");
  ASSERT_GE(nv.size(), 2u);
  // kbit/s, as the chain wrote it at build time; the QP range follows the new bitrate.
  EXPECT_EQ(nv[nv.size() - 2], "bitrate=2500");
  EXPECT_EQ(nv.back(), "qp-range=" + *VideoPipeline::qp_range_for_bitrate(t, 2500));
  const auto vaenc = fake::recorded_writes("vaenc_1");
  ASSERT_GE(vaenc.size(), 2u);
  EXPECT_EQ(vaenc[vaenc.size() - 2], "bitrate=2500");
  EXPECT_EQ(vaenc.back(), "key-int-max=1");
  EXPECT_TRUE(sink.contains("Set vaenc_1 bitrate to 2500 kbps"));
  EXPECT_TRUE(sink.contains("Set vaenc_1 GOP/IDR interval to 1 frames"));
}

TEST(EncoderControl, KeyframeByEventWithoutTheSignal) {
  fake::register_default_fakes();
  fake::register_fake({.factory = "nvcudah264enc",
                       .inner = fake::FakeElement::Inner::h264_encoder,
                       .properties = fake::nvenc_h264_properties(),
                       .force_idr = false});
  auto p = VideoPipeline::create({.tracks = {track(VideoEncoder::NvH264)}, .keyframe_distance = -1.0});
  ASSERT_TRUE(p) << p.error();
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  VideoTrackHandle& h = (*handles)[0];
  ASSERT_TRUE(next_frame(h).keyframe);
  qurel::log::CaptureSink sink;
  p->request_keyframe("cam");
  EXPECT_TRUE(sink.contains("Sent force-keyframe event to nvenc_0"));
  EXPECT_TRUE(frames_until(h, 90, [](const EncodedFrame& f) { return f.keyframe; }));
}

TEST(EncoderControl, X264TracksAreNeverRetuned) {
  auto p = VideoPipeline::create({.tracks = {track(VideoEncoder::X264)}});
  ASSERT_TRUE(p) << p.error();
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  qurel::log::CaptureSink sink;
  p->request_keyframe("cam");
  EXPECT_TRUE(sink.contains("Track 'cam': force-keyframe requested but no encoder element found — keyframe NOT "
                            "generated; new viewers may see no picture"));
  p->set_bitrate("cam", 500);
  EXPECT_FALSE(sink.contains("Set "));
}

}  // namespace
}  // namespace gst_control_test
