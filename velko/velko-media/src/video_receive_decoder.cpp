// The receive decoder thread: detection, the decode pipeline, the app-sink callback that packs
// RGBA, and the bus handler that turns a decoder error into the receiver's death.
#include <velko/media/video_receive_decoder.hpp>

#include <velko/core/text.hpp>
#include <velko/gst/app_sink.hpp>
#include <velko/gst/buffer_map.hpp>
#include <velko/gst/bus.hpp>
#include <velko/gst/caps.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/rt/panic_text.hpp>

#include <qurel/log/log.hpp>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <pthread.h>

#include <cstdlib>
#include <limits>
#include <mutex>

namespace velko::media::video_receive {

namespace detail::decoder {

constexpr const char* kTarget = "velko_network::video_receive";
constexpr std::uint64_t kFrameDurationNs = 33'333'333;

std::vector<std::string_view> candidates_of(Codec codec) {
  switch (codec.value()) {
    case Codec::H264:
      return {"vtdec_hw", "vtdec", "nvv4l2decoder", "nvh264dec", "vah264dec", "avdec_h264"};
    case Codec::H265:
      return {"vtdec_hw", "vtdec", "nvv4l2decoder", "nvh265dec", "vah265dec", "avdec_h265"};
    case Codec::Av1:
      return {"nvav1dec", "vaav1dec", "dav1ddec", "av1dec"};
  }
  return {};
}

std::string_view parser_of(Codec codec) {
  switch (codec.value()) {
    case Codec::H264:
      return "h264parse config-interval=-1 disable-passthrough=true";
    case Codec::H265:
      return "h265parse config-interval=-1 disable-passthrough=true";
    case Codec::Av1:
      return "av1parse";
  }
  return "";
}

std::string_view source_caps_of(Codec codec) {
  switch (codec.value()) {
    case Codec::H264:
      return "video/x-h264,stream-format=byte-stream,alignment=au";
    case Codec::H265:
      return "video/x-h265,stream-format=byte-stream,alignment=au";
    case Codec::Av1:
      return "video/x-av1";
  }
  return "";
}

// What the bus handler does with an error: while a candidate starts, its errors belong to that
// attempt (the next candidate may still serve); once it runs, they kill the receiver.
class StartGate {
 public:
  explicit StartGate(std::shared_ptr<ReceiverShared> shared) : shared_(std::move(shared)) {}

  void on_error(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (!armed_) {
        if (!first_error_) first_error_ = std::move(text);
        return;
      }
    }
    shared_->mark_dead(text);
  }
  // Arms the gate; the error the attempt met before, if any.
  std::optional<std::string> arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    return std::move(first_error_);
  }
  std::optional<std::string> first_error() {
    std::lock_guard lock(mutex_);
    return first_error_;
  }

 private:
  const std::shared_ptr<ReceiverShared> shared_;
  std::mutex mutex_;
  bool armed_ = false;
  std::optional<std::string> first_error_;
};

// Reads one decoded sample into a VideoFrame; the error text on a bad sample.
qurel::QResult<VideoFrame> read_sample(GstAppSink& sink, FrameMetaMap& meta) {
  auto sample = gst::pull_sample(sink);
  if (!sample) {
    return std::unexpected(qurel::QError("the app sink gave no sample"));
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample->get());
  if (buffer == nullptr) {
    return std::unexpected(qurel::QError("sample has no buffer"));
  }
  GstCaps* caps = gst_sample_get_caps(sample->get());
  if (caps == nullptr) {
    return std::unexpected(qurel::QError("sample has no caps"));
  }
  GstVideoInfo info;
  if (gst_video_info_from_caps(&info, caps) == FALSE) {
    return std::unexpected(QERR("cannot read video geometry from caps {}", gst::caps_to_string(gst::Caps::borrow(caps))));
  }
  // A decoder may pad its rows; the buffer's video meta then tells the real layout.
  std::int64_t stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  std::size_t offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
  if (GstVideoMeta* layout = gst_buffer_get_video_meta(buffer)) {
    stride = layout->stride[0];
    offset = layout->offset[0];
  }
  if (stride <= 0) {
    return std::unexpected(qurel::QError("RGBA frame has no stride"));
  }
  auto map = QTRY(gst::BufferMap::read(buffer));
  auto bytes = map.bytes();
  if (offset > bytes.size()) {
    return std::unexpected(QERR("short RGBA frame: need {}, got {}", offset, bytes.size()));
  }
  const auto width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
  const auto height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
  auto rgba = QTRY(pack_rgba(bytes.subspan(offset), width, height, static_cast<std::size_t>(stride)));

  const std::uint64_t key = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
  FrameMeta frame_meta = meta.take(key);
  return VideoFrame{.capture_timestamp_us = frame_meta.capture_timestamp_us,
                    .rgba = std::move(rgba),
                    .sequence = frame_meta.sequence,
                    .width = width,
                    .height = height,
                    .keyframe = frame_meta.keyframe};
}

void release_vector(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

}  // namespace detail::decoder

using detail::decoder::kTarget;

void FrameMetaMap::insert(std::uint64_t pts, FrameMeta meta) {
  auto entries = entries_.lock();
  (*entries)[pts] = meta;
  while (entries->size() > kCapacity) {
    entries->erase(entries->begin());
  }
}

FrameMeta FrameMetaMap::take(std::uint64_t pts) {
  auto entries = entries_.lock();
  auto found = entries->find(pts);
  if (found == entries->end()) {
    return {};
  }
  FrameMeta meta = found->second;
  entries->erase(found);
  return meta;
}

std::size_t FrameMetaMap::size() const { return entries_.lock()->size(); }

std::optional<Codec> detect_codec(std::span<const std::uint8_t> data) {
  auto nals = annex_b_nal_first_bytes(data);
  if (nals.empty()) {
    if (data.empty() || (data[0] & 0x80) != 0) {
      return std::nullopt;
    }
    switch (data[0] >> 3) {
      case 1:
      case 2:
      case 3:
      case 6:
      case 7:
      case 8:
        return Codec::Av1;
      default:
        return std::nullopt;
    }
  }
  int h264 = 0;
  int h265 = 0;
  for (std::uint8_t byte : nals) {
    if ((byte & 0x80) != 0) {
      continue;
    }
    switch (byte & 0x1F) {
      case 1:
      case 6:
      case 9:
        h264 += 1;
        break;
      case 5:
      case 8:
        h264 += 2;
        break;
      case 7:
        h264 += 4;
        break;
      default:
        break;
    }
    switch (byte >> 1) {
      case 0:
      case 1:
      case 39:
        h265 += 1;
        break;
      case 32:
      case 33:
        h265 += 4;
        break;
      case 34:
      case 19:
      case 20:
      case 21:
        h265 += 2;
        break;
      default:
        break;
    }
  }
  if (h264 == h265) {
    return std::nullopt;
  }
  return h264 > h265 ? Codec::H264 : Codec::H265;
}

std::vector<std::string> decoder_candidates(Codec codec, const std::optional<std::string>& option) {
  if (option) {
    return {*option};
  }
  if (const char* env = std::getenv("VELKO_GST_DECODER")) {
    std::string_view trimmed = core::trim_unicode(env);
    if (!trimmed.empty()) {
      return {std::string(trimmed)};
    }
  }
  auto all = detail::decoder::candidates_of(codec);
  std::vector<std::string> found;
  for (std::string_view name : all) {
    if (gst::has_factory(name)) {
      found.emplace_back(name);
    }
  }
  if (found.empty() && !all.empty()) {
    found.emplace_back(all.back());
  }
  return found;
}

std::string decoder_launch_text(Codec codec, std::string_view decoder) {
  std::string decode_part = decoder == "nvv4l2decoder"
                                ? std::string("nvv4l2decoder disable-dpb=true ! nvvidconv ! video/x-raw,format=RGBA")
                                : fmt::format("{} ! videoconvert n-threads=1 ! video/x-raw,format=RGBA", decoder);
  std::string_view after_parser;
  if (decoder.starts_with("vtdec")) {
    if (codec == Codec::H264) after_parser = " ! video/x-h264,stream-format=avc,alignment=au";
    if (codec == Codec::H265) after_parser = " ! video/x-h265,stream-format=hvc1,alignment=au";
  }
  return fmt::format(
      "appsrc name=src is-live=true format=time do-timestamp=false block=false max-buffers=1 max-bytes=0 "
      "max-time=0 min-latency=0 max-latency=0 ! {}{} ! {} ! appsink name=sink sync=false async=false "
      "max-buffers=1 drop=true wait-on-eos=false emit-signals=true",
      detail::decoder::parser_of(codec), after_parser, decode_part);
}

qurel::QResult<std::vector<std::uint8_t>> pack_rgba(std::span<const std::uint8_t> mapped, std::uint32_t width,
                                                    std::uint32_t height, std::size_t stride) {
  const std::size_t row = std::size_t{width} * 4;
  std::size_t need = 0;
  if (__builtin_mul_overflow(row, std::size_t{height}, &need)) {
    return std::unexpected(qurel::QError("RGBA frame size overflow"));
  }
  std::vector<std::uint8_t> rgba;
  if (stride == row) {
    if (mapped.size() < need) {
      return std::unexpected(QERR("short RGBA frame: need {}, got {}", need, mapped.size()));
    }
    rgba.assign(mapped.begin(), mapped.begin() + static_cast<std::ptrdiff_t>(need));
    return rgba;
  }
  rgba.resize(need);
  for (std::size_t i = 0; i < height; ++i) {
    std::size_t start = 0;
    std::size_t end = 0;
    if (__builtin_mul_overflow(i, stride, &start) || __builtin_add_overflow(start, row, &end) || end > mapped.size()) {
      return std::unexpected(QERR("short RGBA frame: need {}, got {}", end, mapped.size()));
    }
    std::copy_n(mapped.begin() + static_cast<std::ptrdiff_t>(start), row, rgba.begin() + static_cast<std::ptrdiff_t>(i * row));
  }
  return rgba;
}

qurel::QResult<GstDecoder> GstDecoder::start(Codec codec, std::string_view decoder, std::shared_ptr<ReceiverShared> shared) {
  if (auto ready = gst::init(); !ready) {
    return std::unexpected(QERR("initialize GStreamer: {}", ready.error().message()));
  }
  auto parsed = gst::parse_launch(decoder_launch_text(codec, decoder));
  if (!parsed) {
    return std::unexpected(QERR("build decode pipeline with {}: {}", decoder, parsed.error().message()));
  }
  auto pipeline = gst::Pipeline::from(std::move(*parsed));
  if (!pipeline) {
    return std::unexpected(qurel::QError("GStreamer launch did not produce a pipeline"));
  }
  gst::Element src = pipeline->child("src");
  GstAppSrc* app_src = gst::as_app_src(src);
  if (app_src == nullptr) {
    return std::unexpected(qurel::QError("appsrc not found"));
  }
  auto caps = QTRY(gst::caps_from_string(detail::decoder::source_caps_of(codec)));
  gst_app_src_set_caps(app_src, caps.get());
  GstAppSink* app_sink = gst::as_app_sink(pipeline->child("sink"));
  if (app_sink == nullptr) {
    return std::unexpected(qurel::QError("appsink not found"));
  }

  auto meta = std::make_shared<FrameMetaMap>();
  gst::set_new_sample_callback(app_sink, [meta, shared](GstAppSink& sink) {
    auto frame = detail::decoder::read_sample(sink, *meta);
    if (!frame) {
      shared->mark_dead(fmt::format("video decoder produced an invalid RGBA frame: {}", frame.error().message()));
      return gst::Flow::error;
    }
    shared->push_decoded(std::move(*frame));
    return gst::Flow::ok;
  });
  auto gate = std::make_shared<detail::decoder::StartGate>(shared);
  gst::set_sync_handler(pipeline->bus(), [gate](GstMessage& message) {
    if (auto problem = gst::problem_of(gst::Message::borrow(&message)); problem && problem->is_error) {
      gate->on_error(fmt::format("GStreamer decoder error in {}", gst::to_string(*problem)));
    }
    return gst::BusReply::drop;  // nothing queues on a bus nobody pops
  });

  if (auto started = pipeline->set_state(gst::State::playing); !started) {
    return std::unexpected(QERR("start decode pipeline: {}", gate->first_error().value_or(started.error().message())));
  }
  if (auto failed = gate->arm()) {
    return std::unexpected(qurel::QError(std::move(*failed)));
  }
  return GstDecoder(std::move(*pipeline), std::move(src), std::move(meta));
}

qurel::QResult<GstDecoder> GstDecoder::start_first(Codec codec, const std::vector<std::string>& candidates,
                                                   std::shared_ptr<ReceiverShared> shared) {
  std::optional<qurel::QError> failure;
  for (const std::string& name : candidates) {
    auto decoder = start(codec, name, shared);
    if (decoder) {
      QLOG(info, kTarget, "velko video receiver: decoding with {}", name);
      return decoder;
    }
    QLOG(debug, kTarget, "velko video receiver: decoder {} failed: {}", name, decoder.error().message());
    failure = std::move(decoder.error());
  }
  if (!failure) {
    return std::unexpected(qurel::QError("no GStreamer decoder available for this codec"));
  }
  return std::unexpected(std::move(*failure));
}

qurel::QResult<void> GstDecoder::push(EncodedFrame frame) {
  const std::uint64_t pts = next_pts_;
  next_pts_ = pts > std::numeric_limits<std::uint64_t>::max() - detail::decoder::kFrameDurationNs
                  ? std::numeric_limits<std::uint64_t>::max()
                  : pts + detail::decoder::kFrameDurationNs;
  meta_->insert(pts, FrameMeta{.capture_timestamp_us = frame.capture_timestamp_us,
                               .sequence = frame.sequence,
                               .keyframe = frame.keyframe});
  GstBuffer* buffer = nullptr;
  if (frame.data.empty()) {
    buffer = gst_buffer_new();
  } else {
    // The buffer owns the vector: GStreamer reads the bytes in place and frees them when done.
    auto* owned = new std::vector<std::uint8_t>(std::move(frame.data));
    buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(),
                                         owned, detail::decoder::release_vector);
  }
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = detail::decoder::kFrameDurationNs;
  GstFlowReturn flow = gst_app_src_push_buffer(gst::as_app_src(src_), buffer);
  if (flow != GST_FLOW_OK) {
    return std::unexpected(QERR("push encoded frame: {}", gst_flow_get_name(flow)));
  }
  return {};
}

void decoder_thread_main(qurel::sync::Channel<EncodedFrame>::Receiver frames, std::optional<Codec> codec,
                         std::optional<std::string> decoder_option, std::shared_ptr<ReceiverShared> shared) {
  std::optional<GstDecoder> decoder;
  for (;;) {
    auto next = frames.receive_blocking(std::nullopt);
    if (!next) {
      return;  // the ingest task, the last sender, is gone
    }
    if (!*next) {
      continue;
    }
    // A dead receiver (a decoder error, close) wants no more frames: leaving releases the
    // channel, which ends the ingest task at its next frame.
    if (shared->is_closed()) {
      return;
    }
    EncodedFrame frame = std::move(**next);
    if (!codec) {
      codec = detect_codec(frame.data);
      if (!codec) {
        continue;
      }
      QLOG(info, kTarget, "velko video receiver: detected codec {}", *codec);
    }
    if (!decoder) {
      auto started = GstDecoder::start_first(*codec, decoder_candidates(*codec, decoder_option), shared);
      if (!started) {
        shared->mark_dead(started.error().message());
        return;
      }
      decoder.emplace(std::move(*started));
    }
    if (auto pushed = decoder->push(std::move(frame)); !pushed) {
      shared->mark_dead(pushed.error().message());
      return;
    }
  }
}

qurel::QResult<DecoderThread> spawn_decoder_thread(qurel::sync::Channel<EncodedFrame>::Receiver frames,
                                                   std::optional<Codec> codec, std::optional<std::string> decoder,
                                                   std::shared_ptr<ReceiverShared> shared) {
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  DecoderThread thread;
  thread.panicked = panicked;
  try {
    thread.thread = std::thread([frames = std::move(frames), codec, decoder = std::move(decoder), shared,
                                 panicked]() mutable {
      try {
        decoder_thread_main(std::move(frames), codec, std::move(decoder), std::move(shared));
      } catch (...) {
        QLOG(error, kTarget, "Thread {} ended by an exception: {}", kDecoderThreadName,
             rt::panic_text(std::current_exception()));
        panicked->store(true);
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(qurel::QError(error.what()));
  }
  // Linux keeps 15 bytes of a thread's name: "velko-video-dec"; the logs keep the full one.
  std::string os_name(std::string_view(kDecoderThreadName).substr(0, 15));
  pthread_setname_np(thread.thread.native_handle(), os_name.c_str());
  return thread;
}

}  // namespace velko::media::video_receive
