// The pipeline's construction, its plug-in check, and tracks streaming end to end: custom
// launch sources with x264enc, an NVENC track over the fakes, a passthrough track.
#include <velko/pipeline/codec.hpp>
#include <velko/pipeline/gst_pipeline.hpp>
#include <velko/pipeline_test/fake_elements.hpp>

#include "frame_reading.hpp"

#include <velko/core/time_sync.hpp>
#include <velko/gst/app_sink.hpp>
#include <velko/gst/buffer_map.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>

#include <qurel/log/capture_sink.hpp>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace gst_pipeline_test {
namespace {

using namespace std::chrono_literals;
namespace gp = velko::pipeline::gst_pipeline;
using velko::media_types::VideoEncoder;
using velko::media_types::VideoSourceType;
using velko::media_types::VideoTrackConfig;
using velko::media_types::VideoTrackHandle;
using velko::media_types::video_types::EncodedFrame;
using velko::pipeline::PipelineConfig;
using velko::pipeline::VideoPipeline;
using velko::pipeline_tests::next_frame;
using velko::pipeline_tests::sps_of;

constexpr const char* kBall = "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1";

VideoTrackConfig custom(std::string launch, VideoEncoder encoder = VideoEncoder::X264) {
  VideoTrackConfig t;
  t.name = "cam";
  t.source_type = VideoSourceType::GStreamer;
  t.gstreamer_pipeline = std::move(launch);
  t.encoder = encoder;
  t.fps = 30;
  t.bitrate = 1000;
  return t;
}

// Decodes access units with avdec_h264; returns the number of pictures it gave.
int decode_h264(const std::vector<EncodedFrame>& frames) {
  auto made = velko::gst::parse_launch(
      "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264 ! "
      "appsink name=out sync=false");
  EXPECT_TRUE(made) << made.error();
  auto pipeline = velko::gst::Pipeline::from(std::move(*made));
  EXPECT_TRUE(pipeline->set_state(velko::gst::State::playing));
  GstAppSrc* src = velko::gst::as_app_src(pipeline->child("src"));
  for (const EncodedFrame& f : frames) {
    GstBuffer* b = gst_buffer_new_memdup(f.data.data(), f.data.size());
    gst_app_src_push_buffer(src, b);
  }
  gst_app_src_end_of_stream(src);
  GstAppSink* sink = velko::gst::as_app_sink(pipeline->child("out"));
  int pictures = 0;
  while (GstSample* s = gst_app_sink_try_pull_sample(sink, 30 * GST_SECOND)) {
    ++pictures;
    gst_sample_unref(s);
  }
  const auto error = velko::gst::timed_pop(pipeline->bus(), 0s, velko::gst::kMessageError);
  EXPECT_FALSE(error) << velko::gst::to_string(*velko::gst::problem_of(*error));
  return pictures;
}

TEST(PipelineSettings, KeyframeIntervalAndRateBuffer) {
  struct Row {
    double distance;
    std::uint32_t fps;  // 0: no track
    std::int32_t interval;
    double buffer;
  };
  for (const Row& r : {Row{1.0, 30, 60, 3.0}, Row{3.0, 30, 90, 3.0}, Row{-1.0, 30, -1, 1.5}, Row{3.0, 0, 90, 3.0},
                       Row{0.5, 60, 60, 3.0}}) {
    PipelineConfig c{.keyframe_distance = r.distance, .gpu_id = 2};
    if (r.fps != 0) c.tracks.push_back(custom("videotestsrc"));
    if (r.fps != 0) c.tracks.back().fps = r.fps;
    const auto s = gp::derive_settings(c);
    EXPECT_EQ(s.keyframe_interval, r.interval) << r.distance;
    EXPECT_EQ(s.rate_buffer_seconds, r.buffer) << r.distance;
    EXPECT_EQ(s.gpu_id, 2);
  }
}

TEST(PipelinePlugins, RequiredAndMissingWithHints) {
  const auto registry = [](std::set<std::string> present) {
    return [present](std::string_view p) { return present.contains(std::string(p)); };
  };
  VideoTrackConfig passthrough_h265 = custom("x");
  passthrough_h265.encoder = VideoEncoder::NvH265;
  passthrough_h265.passthrough = true;
  VideoTrackConfig va = custom("x", VideoEncoder::VaH264);
  VideoTrackConfig cam = custom("x");
  cam.source_type = VideoSourceType::V4L2;
  cam.source_format = "MJPG";
  const PipelineConfig config{.tracks = {passthrough_h265, va, cam}};
  EXPECT_EQ(gp::required_plugins(config, registry({"va"})),
            (std::vector<std::string>{"app", "videoparsersbad", "va", "video4linux2", "jpeg", "x264"}));
  EXPECT_EQ(gp::required_plugins(config, registry({})),
            (std::vector<std::string>{"app", "videoparsersbad", "vaapi", "video4linux2", "jpeg", "x264"}));

  EXPECT_EQ(gp::missing_plugins_text({"app", "x264"}, registry({})),
            "Missing GStreamer plugins: app, x264\n\n  Install with:\n"
            "    sudo apt install gstreamer1.0-plugins-ugly  # x264enc software encoder\n");
  EXPECT_EQ(gp::missing_plugins_text({"app", "x264"}, registry({"x264"})),
            "Missing GStreamer plugins: app\n\n  Install with:\n");
  EXPECT_EQ(gp::missing_plugins_text({"app", "vaapi", "nvcodec"}, registry({"app"})),
            "Missing GStreamer plugins: vaapi, nvcodec\n\n  Install with:\n"
            "    sudo apt install gstreamer1.0-plugins-bad  # NVIDIA NVENC\n"
            "    # Also requires: NVIDIA driver + libnvidia-encode\n"
            "    # Verify: gst-inspect-1.0 nvh264enc\n"
            "    sudo apt install gstreamer1.0-plugins-bad gstreamer1.0-vaapi\n"
            "    # Intel: also install intel-media-va-driver-non-free\n"
            "    # AMD: also install mesa-va-drivers\n");
  EXPECT_FALSE(gp::missing_plugins_text({"app", "x264"}, registry({"app", "x264"})));
}

TEST(Pipeline, RefusesAZeroFpsTrackAndASourceThatDoesNotParse) {
  VideoTrackConfig zero = custom(kBall);
  zero.name = "front";
  zero.fps = 0;
  auto p = VideoPipeline::create({.tracks = {custom(kBall), zero}});
  ASSERT_TRUE(p) << p.error();
  auto started = p->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(),
            "Track 'front': fps is 0 (auto-detect) but could not detect framerate from source. Set fps explicitly in "
            "your config.");
  p->stop();
  p->stop();

  auto bad = VideoPipeline::create({.tracks = {custom("videotestsrc ! nosuchelement")}});
  ASSERT_TRUE(bad);
  auto failed = bad->start();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("Failed to parse GStreamer pipeline 'videotestsrc ! nosuchelement': "))
      << failed.error();
}

TEST(Pipeline, CustomX264TrackDeliversLowLatencyKeyframesThatDecode) {
  const auto unsynced = velko::core::GlobalTimeSyncGuard::install_unsynchronized();
  auto p = VideoPipeline::create({.tracks = {custom(kBall)}, .keyframe_distance = 1.0});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->encoder_settings().keyframe_interval, 60);
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  ASSERT_EQ(handles->size(), 1u);
  std::vector<EncodedFrame> frames;
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < 125; ++i) {
    frames.push_back(next_frame((*handles)[0]));
    if (frames.back().keyframe) keys.push_back(i);
  }
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0u);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[1] - keys[0], 60u);
  EXPECT_EQ(keys[2] - keys[1], 60u);
  const auto sps = sps_of(frames.front());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->width, 320u);
  EXPECT_EQ(sps->max_num_reorder_frames, 0u);
  EXPECT_TRUE(frames.front().pts_us.has_value());
  EXPECT_FALSE(frames.front().capture_fabric_us.has_value());
  EXPECT_EQ(decode_h264(frames), 125);
  EXPECT_FALSE(p->take_error_message());
  EXPECT_FALSE(p->has_failed());
  // x264 has no encoder probes: capture figures only.
  const auto stats = p->take_latency_stats(0);
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->frames_sampled, 0u);
  EXPECT_EQ(stats->total_latency_ms, 0.0);
  EXPECT_EQ(stats->encode_ms, 0.0);
  EXPECT_FALSE(p->take_latency_stats(1));
  p->stop();
  // The sinks are gone with the pipeline: the channel closes once drained.
  for (;;) {
    auto got = (*handles)[0].frames.try_receive();
    if (!got) break;
    ASSERT_TRUE(*got) << "an open channel after stop";
  }
}

TEST(Pipeline, NvencTrackOverFakesAndAPassthroughTrackStream) {
  velko::pipeline_test::register_default_fakes();
  VideoTrackConfig nv = custom(kBall, VideoEncoder::NvH264);
  VideoTrackConfig pass = custom(std::string(kBall) + " ! x264enc tune=zerolatency key-int-max=15 ! video/x-h264");
  pass.passthrough = true;
  pass.name = "pre-encoded";
  auto p = VideoPipeline::create({.tracks = {nv, pass}, .keyframe_distance = 2.0});
  // This machine's "nvcodec" plug-in registers no element without a GPU, but is installed.
  ASSERT_TRUE(p) << p.error();
  qurel::log::CaptureSink sink;
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  EXPECT_TRUE(sink.contains("Track 1: H264 passthrough - skipping encoder"));
  for (auto& h : *handles) {
    std::vector<EncodedFrame> frames;
    for (int i = 0; i < 20; ++i) frames.push_back(next_frame(h));
    EXPECT_TRUE(frames.front().keyframe) << h.name;
    EXPECT_EQ(sps_of(frames.front())->max_num_reorder_frames, 0u) << h.name;
    EXPECT_EQ(decode_h264(frames), 20) << h.name;
  }
  // NVENC tracks get encoder-side latency figures.
  const auto stats = p->take_latency_stats(0);
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->frames_sampled, 0u);
}

TEST(Pipeline, EndOfStreamIsRecordedOnce) {
  auto p = VideoPipeline::create(
      {.tracks = {custom("videotestsrc num-buffers=3 ! video/x-raw,width=160,height=120,framerate=30/1")}});
  ASSERT_TRUE(p);
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  // Native size from the negotiated caps, or absent if they came later (start does not wait).
  const auto sizes = p->native_sizes();
  if (sizes[0]) {
    EXPECT_EQ(*sizes[0], (std::pair<std::uint32_t, std::uint32_t>{160, 120}));
  }
  // The watch raises the flag after it stored the text; the frames come first.
  for (int i = 0; i < 600 && !p->has_failed(); ++i) {
    (void)(*handles)[0].frames.receive_blocking(std::chrono::steady_clock::now() + 100ms);
  }
  ASSERT_TRUE(p->has_failed()) << "no end of stream within 60 s";
  EXPECT_EQ(p->take_error_message(), "End of stream");
  EXPECT_FALSE(p->take_error_message());
  p->stop();
  p->stop();
}

TEST(Pipeline, AStateChangeFailureCarriesTheBusDetails) {
  auto p = VideoPipeline::create({.tracks = {custom("v4l2src device=/dev/video99")}});
  if (!p) GTEST_SKIP() << "no video4linux2 plug-in: " << p.error();
  auto started = p->start();
  ASSERT_FALSE(started);
  const std::string text = started.error().to_string();
  EXPECT_TRUE(text.starts_with("Element failed to change its state; ")) << text;
  EXPECT_NE(text.find("/dev/video99"), std::string::npos) << text;
  p->stop();
  p->stop();
  EXPECT_FALSE(p->has_failed());
}

TEST(Pipeline, SendLatencyAndAPlainStop) {
  auto p = VideoPipeline::create({.tracks = {custom(kBall)}});
  ASSERT_TRUE(p);
  auto handles = p->start();
  ASSERT_TRUE(handles) << handles.error();
  // Enough frames for the one-in-ten capture sample.
  for (int i = 0; i < 12; ++i) (void)next_frame((*handles)[0]);
  p->record_send_latency(0, 3000);
  p->record_send_latency(0, 5000);
  p->record_send_latency(7, 5000);  // no such track: ignored
  const auto stats = p->take_latency_stats(0);
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(stats->send_ms, 4.0);
  EXPECT_GT(stats->capture_latency_ms, 0.0);
  p->stop();
  EXPECT_FALSE(p->has_failed());
  EXPECT_FALSE(p->take_error_message());
}

TEST(PipelineSettings, NativeSizeFromConfiguration) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  VideoTrackConfig t = custom("x");
  EXPECT_FALSE(gp::configured_native_size(t));
  t.v4l2_capture_resolution = Size{1280, 720};
  EXPECT_EQ(gp::configured_native_size(t), (Size{1280, 720}));
  t.stitch_layout = "side_by_side";
  EXPECT_EQ(gp::configured_native_size(t), (Size{2560, 720}));
  t.stitch_layout = "top_bottom";
  EXPECT_EQ(gp::configured_native_size(t), (Size{1280, 1440}));
  t.v4l2_capture_resolution = Size{7, 4'000'000'000u};
  EXPECT_EQ(gp::configured_native_size(t), (Size{7, 4294967295u}));
}

}  // namespace
}  // namespace gst_pipeline_test
