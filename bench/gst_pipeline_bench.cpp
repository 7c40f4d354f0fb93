// The output stage's work per encoded frame (copy out of the buffer, keyframe walk, SPS rewrite
// on keyframes, mask pairing, the non-waiting send) on recorded 720p x264 access units, P-frames
// and keyframes apart, against allocating and copying the same bytes, and against one x264
// encode of a 720p frame with the chain's settings on one thread (the stage's budget is a small
// part of the encode); beside them, one SPS rewrite against reading the same SPS's key fields,
// and the chain's automatic x264 threading against one thread.
#include <velko/gst/app_sink.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>
#include <velko/media_types/lidar_mask.hpp>
#include <velko/pipeline/codec.hpp>
#include <velko/pipeline/gst_output.hpp>

#include "support/ratio.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace out = velko::pipeline::gst_output;
namespace codec = velko::pipeline::codec;
using velko::media_types::VideoCodec;
using velko::media_types::video_types::EncodedFrame;
using Bytes = std::vector<std::byte>;

constexpr const char* kX264 = "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=60 bitrate=4000";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "gst_pipeline_bench: %s\n", what);
    std::abort();
  }
}

struct Recorded {
  Bytes keyframe;
  std::vector<Bytes> p_frames;
};

// 60 access units of a moving 720p test picture, as the chain's x264enc makes them.
const Recorded& recorded() {
  static const Recorded r = [] {
    check(velko::gst::init().has_value(), "GStreamer initialises");
    auto made = velko::gst::parse_launch(fmt::format(
        "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=1280,height=720,framerate=30/1 ! {} ! "
        "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out "
        "sync=false",
        kX264));
    check(made.has_value(), "the recording pipeline parses");
    auto pipeline = velko::gst::Pipeline::from(std::move(*made));
    check(pipeline && pipeline->set_state(velko::gst::State::playing).has_value(), "the recording pipeline plays");
    GstAppSink* sink = velko::gst::as_app_sink(pipeline->child("out"));
    Recorded rec;
    while (GstSample* s = gst_app_sink_pull_sample(sink)) {
      GstMapInfo map;
      GstBuffer* b = gst_sample_get_buffer(s);
      gst_buffer_map(b, &map, GST_MAP_READ);
      const auto* p = reinterpret_cast<const std::byte*>(map.data);
      Bytes au(p, p + map.size);
      gst_buffer_unmap(b, &map);
      gst_sample_unref(s);
      if (out::is_h264_keyframe(au)) {
        if (rec.keyframe.empty()) rec.keyframe = std::move(au);
      } else {
        rec.p_frames.push_back(std::move(au));
      }
    }
    check(!rec.keyframe.empty() && !rec.p_frames.empty(), "the recording has a keyframe and P-frames");
    return rec;
  }();
  return r;
}

// The stage's per-frame work, as the sink callback does it after mapping the buffer.
void stage(benchmark::State& state, bool keyframes) {
  const Recorded& rec = recorded();
  auto [tx, rx] = qurel::sync::Channel<EncodedFrame>::make(4);
  auto masks = std::make_shared<velko::media_types::LidarMaskQueue>();
  std::atomic<std::uint64_t> drops{0};
  std::size_t i = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const Bytes& au = keyframes ? rec.keyframe : rec.p_frames[i++ % rec.p_frames.size()];
    Bytes data(au.begin(), au.end());
    EncodedFrame f = out::make_frame(std::move(data), VideoCodec::H264, true, 1'000'000, 1'000'000, masks.get());
    out::deliver(tx, std::move(f), drops, 0);
    auto got = rx.try_receive();  // the worker's side, so the channel never fills
    benchmark::DoNotOptimize(got);
    bytes += au.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void copy_anchor(benchmark::State& state, bool keyframes) {
  const Recorded& rec = recorded();
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& au = keyframes ? rec.keyframe : rec.p_frames[i++ % rec.p_frames.size()];
    Bytes data(au.begin(), au.end());
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
}

// One 720p frame in, one access unit out: on one encoder thread (`threads` = "1"), or with
// x264's automatic threading, which the chain keeps ("0").
void x264_encode(benchmark::State& state, const char* threads) {
  check(velko::gst::init().has_value(), "GStreamer initialises");
  auto made = velko::gst::parse_launch(fmt::format(
      "appsrc name=src format=time caps=video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! {} threads={} "
      "! appsink name=out sync=false",
      kX264, threads));
  check(made.has_value(), "the encode pipeline parses");
  auto pipeline = velko::gst::Pipeline::from(std::move(*made));
  check(pipeline && pipeline->set_state(velko::gst::State::playing).has_value(), "the encode pipeline plays");
  GstAppSrc* src = velko::gst::as_app_src(pipeline->child("src"));
  GstAppSink* sink = velko::gst::as_app_sink(pipeline->child("out"));
  constexpr gsize kSize = 1280 * 720 * 3 / 2;
  std::uint64_t n = 0;
  for (auto _ : state) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, kSize, nullptr);
    gst_buffer_memset(b, 0, static_cast<guint8>(n * 7), kSize);  // a changing picture
    GST_BUFFER_PTS(b) = n * (GST_SECOND / 30);
    GST_BUFFER_DURATION(b) = GST_SECOND / 30;
    ++n;
    check(gst_app_src_push_buffer(src, b) == GST_FLOW_OK, "a frame is pushed");
    GstSample* s = gst_app_sink_pull_sample(sink);
    check(s != nullptr, "a frame is encoded");
    gst_sample_unref(s);
  }
}

std::vector<std::uint8_t> keyframe_sps_au() {
  const Bytes& k = recorded().keyframe;
  const auto* p = reinterpret_cast<const std::uint8_t*>(k.data());
  codec::AnnexBNals it(std::span(p, k.size()));
  while (auto item = it.next()) {
    if (item->has_value() && ((*item)->data[0] & 0x1F) == 7) {
      std::vector<std::uint8_t> au{0, 0, 0, 1};
      au.insert(au.end(), (*item)->data.begin(), (*item)->data.end());
      return au;
    }
  }
  check(false, "the keyframe carries an SPS");
  return {};
}

const bool registered = [] {
  namespace qb = qurel::bench;
  qb::add("OutputStage/PFrame", [](benchmark::State& s) { stage(s, false); });
  qb::add("OutputStage/Keyframe", [](benchmark::State& s) { stage(s, true); });
  qb::add("Anchor/CopyPFrame", [](benchmark::State& s) { copy_anchor(s, false); });
  qb::add("Anchor/CopyKeyframe", [](benchmark::State& s) { copy_anchor(s, true); });
  qb::add("Anchor/X264Encode720p", [](benchmark::State& s) { x264_encode(s, "1"); });
  qb::add("X264Encode720p/AutoThreads", [](benchmark::State& s) { x264_encode(s, "0"); });
  qb::add("Sps/Rewrite", [](benchmark::State& state) {
    const std::vector<std::uint8_t> au = keyframe_sps_au();
    for (auto _ : state) {
      std::vector<std::uint8_t> copy = au;
      codec::rewrite_sps_low_latency(copy);
      benchmark::DoNotOptimize(copy.data());
    }
  });
  qb::add("Sps/ExtractKeyFields", [](benchmark::State& state) {
    const std::vector<std::uint8_t> au = keyframe_sps_au();
    for (auto _ : state) {
      std::vector<std::uint8_t> copy = au;
      const auto rbsp = codec::remove_emulation_prevention(std::span(copy).subspan(5));
      benchmark::DoNotOptimize(codec::extract_sps_key_fields(rbsp));
    }
  });
  qb::compare("output stage per P-frame vs alloc+copy (goal <= 3x)", "OutputStage/PFrame", "Anchor/CopyPFrame",
              qb::Compare::Cost);
  qb::compare("output stage per keyframe (SPS rewrite) vs alloc+copy", "OutputStage/Keyframe", "Anchor/CopyKeyframe",
              qb::Compare::Cost);
  qb::compare("output stage per P-frame vs one 720p x264 encode, 1 thread (goal <= 0.05)", "OutputStage/PFrame",
              "Anchor/X264Encode720p", qb::Compare::Cost);
  qb::compare("x264 720p encode: automatic threads vs one thread", "X264Encode720p/AutoThreads",
              "Anchor/X264Encode720p", qb::Compare::Cost);
  qb::compare("SPS rewrite vs reading its key fields", "Sps/Rewrite", "Sps/ExtractKeyFields", qb::Compare::Cost);
  return true;
}();

}  // namespace
