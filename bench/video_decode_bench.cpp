// The receiver's decoder thread on 720p H.264 access units (x264, ultrafast, zero latency, 60
// frames a group) against, in the same run, the same launch text driven by a bare loop: push
// each access unit into the app source and pull the decoded samples from the app sink on a
// thread of its own, with no metadata map and no RGBA copy. An iteration is one group of 120
// frames; both sides wait until all but the decoder's last few frames came out (the decoder
// holds some until more input arrives). Items are frames. The receiver's side also reports
// the microseconds one 720p RGBA copy costs (rgba_copy_us, the copy pack_rgba makes of every
// frame). Goal: at least 0.8 of the bare loop's frames per second.
#include "support/ratio.hpp"

#include <velko/gst/app_sink.hpp>
#include <velko/gst/caps.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>
#include <velko/media/receiver_shared.hpp>
#include <velko/media/video_receive_decoder.hpp>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace {

namespace vr = velko::media::video_receive;
namespace gst = velko::gst;

constexpr int kFrames = 120;
// Frames a decoder may still hold when a group's input ends.
constexpr std::uint64_t kSlack = 20;

struct Unit {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

const std::vector<Unit>& clip() {
  static const std::vector<Unit> units = [] {
    std::vector<Unit> out;
    if (!gst::init()) return out;
    auto element = gst::parse_launch(
        "videotestsrc pattern=ball num-buffers=120 ! video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=60 ! h264parse config-interval=-1 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false");
    if (!element) return out;
    auto pipeline = gst::Pipeline::from(std::move(*element));
    GstAppSink* sink = gst::as_app_sink(pipeline->child("sink"));
    if (!pipeline->set_state(gst::State::playing)) return out;
    while (GstSample* sample = gst_app_sink_pull_sample(sink)) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        out.push_back({{map.data, map.data + map.size}, !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    return out;
  }();
  return units;
}

// False when `done` did not come true within 20 s (a stuck decoder).
template <class Done>
bool wait_for(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void receiver(benchmark::State& state) {
  const auto& units = clip();
  if (units.size() != kFrames) {
    state.SkipWithError("no 720p clip");
    return;
  }
  auto shared = std::make_shared<vr::ReceiverShared>(4);
  auto [sender, rx] = qurel::sync::Channel<vr::EncodedFrame>::make(32);
  std::optional<qurel::sync::Channel<vr::EncodedFrame>::Sender> tx(std::move(sender));
  auto thread = vr::spawn_decoder_thread(std::move(rx), vr::Codec::H264, std::nullopt, shared);
  if (!thread) {
    state.SkipWithError("no decoder thread");
    return;
  }
  std::jthread reader([shared](std::stop_token stop) {
    while (!stop.stop_requested()) (void)shared->recv(std::chrono::milliseconds(20));
  });
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    for (const auto& unit : units) {
      ++sequence;
      tx->send_blocking({.capture_timestamp_us = sequence, .data = unit.data, .sequence = sequence, .keyframe = unit.keyframe},
                       std::stop_token());
    }
    if (!wait_for([&] { return shared->frames_decoded.load() + kSlack >= sequence || shared->is_closed(); })) {
      state.SkipWithError("the decoder thread stopped delivering");
      break;
    }
  }
  if (shared->is_closed()) state.SkipWithError(shared->closed_message().c_str());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);

  // The one copy per frame, on its own.
  std::vector<std::uint8_t> mapped(1280 * 720 * 4, 7);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(vr::pack_rgba(mapped, 1280, 720, 1280 * 4));
  state.counters["rgba_copy_us"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 50;
  shared->mark_dead("done");
  reader.request_stop();
  reader.join();
  tx.reset();  // the thread ends once its channel closes
  thread->thread.join();
}

void bare_loop(benchmark::State& state) {
  const auto& units = clip();
  if (units.size() != kFrames) {
    state.SkipWithError("no 720p clip");
    return;
  }
  auto element = gst::parse_launch(vr::decoder_launch_text(vr::Codec::H264, "avdec_h264"));
  auto pipeline = gst::Pipeline::from(std::move(*element));
  GstAppSrc* src = gst::as_app_src(pipeline->child("src"));
  GstAppSink* sink = gst::as_app_sink(pipeline->child("sink"));
  auto caps = gst::caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  gst_app_src_set_caps(src, caps->get());
  if (!pipeline->set_state(gst::State::playing)) {
    state.SkipWithError("pipeline did not start");
    return;
  }
  std::atomic<std::uint64_t> pulled{0};
  std::jthread puller([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (GstSample* sample = gst_app_sink_try_pull_sample(sink, 20 * GST_MSECOND)) {
        gst_sample_unref(sample);
        pulled.fetch_add(1);
      }
    }
  });
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    for (const auto& unit : units) {
      GstBuffer* buffer = gst_buffer_new_memdup(unit.data.data(), unit.data.size());
      GST_BUFFER_PTS(buffer) = pushed * 33'333'333;
      GST_BUFFER_DTS(buffer) = pushed * 33'333'333;
      GST_BUFFER_DURATION(buffer) = 33'333'333;
      ++pushed;
      gst_app_src_push_buffer(src, buffer);
    }
    if (!wait_for([&] { return pulled.load() + kSlack >= pushed; })) {
      state.SkipWithError("the bare loop stopped delivering");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
  puller.request_stop();
  puller.join();
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("decode 720p/receiver decoder thread", receiver)->Unit(benchmark::kMillisecond)->Iterations(10);
  add("decode 720p/bare push and pull", bare_loop)->Unit(benchmark::kMillisecond)->Iterations(10);
  compare("720p H.264 decode: receiver / bare loop", "decode 720p/receiver decoder thread",
          "decode 720p/bare push and pull", Compare::Rate);
  return true;
}();

}  // namespace
