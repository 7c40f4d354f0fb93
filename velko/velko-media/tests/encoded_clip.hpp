// Real encoded access units for the receiver's tests: a GStreamer encode pipeline run once,
// its access units (with their keyframe flags) collected from an app sink.
#pragma once

#include <velko/gst/app_sink.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velko::media::testing {

struct AccessUnit {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// Runs `encoder` (the part between videotestsrc's caps and the app sink) over `frames` frames of
// `width` × `height` and returns the access units in order.
inline std::vector<AccessUnit> encode_clip(const std::string& encoder, int frames, int width, int height,
                                           const std::string& pattern = "ball") {
  std::string text = "videotestsrc pattern=" + pattern + " num-buffers=" + std::to_string(frames) +
                     " ! video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                     ",framerate=30/1 ! " + encoder + " ! appsink name=sink sync=false";
  auto element = gst::parse_launch(text);
  EXPECT_TRUE(element.has_value()) << text << ": " << (element ? "" : element.error().message());
  if (!element) return {};
  auto pipeline = gst::Pipeline::from(std::move(*element));
  GstAppSink* sink = gst::as_app_sink(pipeline->child("sink"));
  EXPECT_TRUE(pipeline->set_state(gst::State::playing).has_value());
  std::vector<AccessUnit> units;
  while (GstSample* sample = gst_app_sink_pull_sample(sink)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      units.push_back({std::vector<std::uint8_t>(map.data, map.data + map.size),
                       !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  return units;
}

inline const char* kX264 =
    "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=30 ! h264parse config-interval=-1 ! "
    "video/x-h264,stream-format=byte-stream,alignment=au";

}  // namespace velko::media::testing
