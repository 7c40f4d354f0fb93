#include <velko/pipeline/gst_output.hpp>

#include "gst_elements.hpp"

#include <velko/core/time_sync.hpp>
#include <velko/gst/app_sink.hpp>
#include <velko/gst/buffer_map.hpp>
#include <velko/gst/element.hpp>
#include <velko/pipeline/codec.hpp>

#include <qurel/log/log.hpp>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

namespace velko::pipeline::gst_output {

namespace detail::gst_output {

using pipeline::detail::kLog;

using media_types::VideoCodec;
using media_types::video_types::EncodedFrame;

constexpr auto make = pipeline::detail::make_named;

struct Context {
  Context(FrameSender s, std::shared_ptr<media_types::LidarMaskQueue> m, std::size_t i, VideoCodec c)
      : sender(std::move(s)), masks(std::move(m)), index(i), codec(c) {}
  FrameSender sender;
  std::atomic<std::uint64_t> drops{0};
  std::shared_ptr<media_types::LidarMaskQueue> masks;
  std::size_t index;
  VideoCodec codec;
};

gst::Flow on_sample(GstAppSink& sink, Context& ctx) {
  auto sample = gst::pull_sample(sink);
  if (!sample) {
    QLOG(error, kLog, "[gst appsink] pull_sample failed: {} — ending stream, video output STOPPED", "no sample");
    return gst::Flow::eos;
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample->get());
  if (buffer == nullptr) return gst::Flow::ok;
  auto map = gst::BufferMap::read(buffer);
  if (!map) {
    QLOG(warn, kLog, "[gst appsink {}] encoded buffer not mappable — frame dropped", ctx.index);
    return gst::Flow::ok;
  }
  const auto bytes = std::as_bytes(map->bytes());
  std::vector<std::byte> data(bytes.begin(), bytes.end());
  std::optional<std::uint64_t> pts;
  std::optional<std::uint64_t> running;
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    pts = GST_BUFFER_PTS(buffer);
    if (const GstSegment* segment = gst_sample_get_segment(sample->get())) {
      const guint64 r = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
      if (GST_CLOCK_TIME_IS_VALID(r)) running = r;
    }
  }
  const bool delta = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  deliver(ctx.sender, make_frame(std::move(data), ctx.codec, delta, pts, running, ctx.masks.get()), ctx.drops,
          ctx.index);
  return gst::Flow::ok;
}

}  // namespace detail::gst_output

using namespace detail::gst_output;

bool is_h264_keyframe(std::span<const std::byte> au) {
  codec::AnnexBNals it(std::span(reinterpret_cast<const std::uint8_t*>(au.data()), au.size()));
  while (auto item = it.next()) {
    if (item->has_value() && ((*item)->data[0] & 0x9F) == 5) return true;
  }
  return false;
}

bool is_av1_keyframe(std::span<const std::byte> tu) {
  std::size_t i = 0;
  const std::size_t n = tu.size();
  while (i < n) {
    const auto header = std::to_integer<std::uint8_t>(tu[i]);
    if ((header & 0x80) != 0 || (header & 0x01) != 0) return false;
    const unsigned type = (header >> 3) & 0x0F;
    ++i;
    if ((header & 0x04) != 0) {
      if (i >= n) return false;
      ++i;  // extension byte
    }
    std::size_t size = n - i;
    const bool has_size = (header & 0x02) != 0;
    if (has_size) {
      std::uint64_t v = 0;
      bool done = false;
      for (int k = 0; k < 10 && !done; ++k) {
        if (i >= n) return false;
        const auto b = std::to_integer<std::uint8_t>(tu[i++]);
        if (k == 9) {
          if (b > 1) return false;
          v |= std::uint64_t{b} << 63;
          done = true;
        } else {
          v |= std::uint64_t{b & 0x7Fu} << (7 * k);
          done = (b & 0x80) == 0;
        }
      }
      if (v > n - i) return false;
      size = static_cast<std::size_t>(v);
    }
    if ((type == 6 || type == 3) && size > 0 && std::to_integer<std::uint8_t>(tu[i]) < 0x20) return true;
    if (!has_size) return false;
    i += size;
  }
  return false;
}

EncodedFrame make_frame(std::vector<std::byte> data, VideoCodec codec, bool delta_unit,
                        std::optional<std::uint64_t> pts_ns, std::optional<std::uint64_t> running_time_ns,
                        media_types::LidarMaskQueue* masks) {
  EncodedFrame frame;
  switch (codec) {
    case VideoCodec::H264:
      frame.keyframe = is_h264_keyframe(data);
      if (frame.keyframe) codec::rewrite_sps_low_latency(data);
      break;
    case VideoCodec::H265:
      frame.keyframe = !delta_unit;
      break;
    case VideoCodec::AV1:
      frame.keyframe = is_av1_keyframe(data);
      break;
  }
  if (pts_ns) frame.pts_us = *pts_ns / 1000;
  if (masks != nullptr && pts_ns && running_time_ns) {
    frame.lidar_mask = masks->take(*running_time_ns / 1000);
  }
  if (frame.lidar_mask) {
    frame.capture_fabric_us = frame.lidar_mask->capture_us;
  } else {
    frame.capture_fabric_us = core::time_sync::fabric_now_us_if_synced();
  }
  frame.data = std::move(data);
  return frame;
}

bool deliver(const FrameSender& sender, EncodedFrame frame, std::atomic<std::uint64_t>& drops, std::size_t index) {
  const bool keyframe = frame.keyframe;
  if (sender.try_send(std::move(frame))) return true;
  const std::uint64_t total = drops.fetch_add(1, std::memory_order_relaxed) + 1;
  if (total == 1 || total % 30 == 0) {
    QLOG(warn, kLog, "[gst appsink {}] frame channel full, dropped {} frames total (keyframe={})", index, total,
         keyframe);
  }
  return false;
}

std::expected<std::vector<gst::Element>, core::BoxedError> build_output(VideoCodec codec, std::size_t n) {
  std::vector<gst::Element> out;
  std::string_view parser = "h264parse";
  std::string_view caps = "video/x-h264,stream-format=byte-stream";
  if (codec == VideoCodec::H265) {
    parser = "h265parse";
    caps = "video/x-h265,stream-format=byte-stream";
  } else if (codec == VideoCodec::AV1) {
    parser = "av1parse";
    caps = "video/x-av1,stream-format=obu-stream";
  }
  auto parse = make(parser, parser, n);
  if (!parse) return std::unexpected(std::move(parse.error()));
  if (codec == VideoCodec::H264) {
    // SPS and PPS in front of every IDR picture: every keyframe decodes on its own.
    if (auto set = gst::set_if_present(*parse, "config-interval", -1); !set) {
      return std::unexpected(pipeline::detail::boxed(set.error()));
    }
  }
  out.push_back(std::move(*parse));
  auto filter = make("capsfilter", "codec_caps", n);
  if (!filter) return std::unexpected(std::move(filter.error()));
  if (auto set = gst::set_from_string(*filter, "caps", caps); !set) {
    return std::unexpected(pipeline::detail::boxed(set.error()));
  }
  out.push_back(std::move(*filter));
  auto sink = make("appsink", "appsink", n);
  if (!sink) return std::unexpected(std::move(sink.error()));
  if (gst::as_app_sink(*sink) == nullptr) return std::unexpected(core::BoxedError("Failed to cast to AppSink"));
  // The newest access unit only: a slow reader loses frames instead of adding latency.
  g_object_set(sink->get(), "emit-signals", FALSE, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
  out.push_back(std::move(*sink));
  return out;
}

void install_callback(const gst::Element& sink, FrameSender sender, std::shared_ptr<media_types::LidarMaskQueue> masks,
                      std::size_t index, VideoCodec codec) {
  auto ctx = std::make_shared<Context>(std::move(sender), std::move(masks), index, codec);
  gst::set_new_sample_callback(gst::as_app_sink(sink), [ctx](GstAppSink& s) {
    try {
      return on_sample(s, *ctx);
    } catch (const std::exception& e) {
      // Nothing may leave a streaming thread's callback: the frame is lost, the stream goes on.
      ctx->drops.fetch_add(1, std::memory_order_relaxed);
      QLOG(error, kLog, "[gst appsink {}] frame dropped: {}", ctx->index, e.what());
      return gst::Flow::ok;
    }
  });
}

}  // namespace velko::pipeline::gst_output
