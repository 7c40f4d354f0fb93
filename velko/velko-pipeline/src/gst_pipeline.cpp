#include <velko/pipeline/gst_pipeline.hpp>

#include "gst_elements.hpp"
#include "gst_pipeline_impl.hpp"

#include <velko/gst/bus.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>
#include <velko/pipeline/gst_output.hpp>

#include <qurel/log/log.hpp>
#include <qurel/sync/mutex.hpp>

#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

namespace velko::pipeline {

namespace detail::gst_pipeline {

using pipeline::detail::Counter;
using pipeline::detail::Counters;
using pipeline::detail::WatchState;
using enum pipeline::detail::Counter;

using pipeline::detail::kLog;

using media_types::VideoCodec;
using media_types::VideoEncoder;
using media_types::VideoSourceType;
using media_types::VideoTrackConfig;

void record_failure(WatchState& state, std::string text) {
  if (auto guard = state.error.try_lock_checked()) **guard = std::move(text);
  state.stop.store(true, std::memory_order_release);
  state.failed.store(true, std::memory_order_release);
}

void watch_bus(gst::Bus bus, std::shared_ptr<WatchState> state) {
  for (;;) {
    const auto message = gst::timed_pop(bus, std::chrono::seconds(1));
    if (message) {
      const unsigned kind = gst::kind_of(*message);
      if (kind == gst::kMessageError) {
        const auto problem = gst::problem_of(*message);
        std::string text = fmt::format("{}: {}", problem ? problem->message : "", problem ? problem->debug.value_or("") : "");
        QLOG(error, kLog, "GStreamer pipeline error: {}", text);
        record_failure(*state, std::move(text));
        return;
      }
      if (kind == gst::kMessageEos) {
        record_failure(*state, "End of stream");
        QLOG(error, kLog,
             "GStreamer pipeline reached EOS — source ended (device unplugged / upstream closed); video stopped");
        return;
      }
    }
    if (state->stop.load(std::memory_order_acquire)) return;
  }
}

struct ProbeContext {
  std::shared_ptr<Counters> counters;
  Counter sum;
  Counter count;
  std::atomic<std::uint64_t> buffers{0};
  GWeakRef pipeline;
};

GstPadProbeReturn latency_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* ctx = static_cast<ProbeContext*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // The clock is asked on one buffer in ten.
  if (ctx->buffers.fetch_add(1, std::memory_order_relaxed) % 10 != 0 || buffer == nullptr ||
      !GST_BUFFER_PTS_IS_VALID(buffer)) {
    return GST_PAD_PROBE_OK;
  }
  auto* pipeline = static_cast<GstElement*>(g_weak_ref_get(&ctx->pipeline));
  if (pipeline == nullptr) return GST_PAD_PROBE_OK;
  GstClock* clock = gst_element_get_clock(pipeline);
  const GstClockTime base = gst_element_get_base_time(pipeline);
  if (clock != nullptr && GST_CLOCK_TIME_IS_VALID(base)) {
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime running = GST_CLOCK_TIME_IS_VALID(now) && now > base ? now - base : 0;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (running > pts) {
      (*ctx->counters)[ctx->sum].fetch_add((running - pts) / 1000, std::memory_order_relaxed);
      (*ctx->counters)[ctx->count].fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (clock != nullptr) gst_object_unref(clock);
  gst_object_unref(pipeline);
  return GST_PAD_PROBE_OK;
}

void free_probe(gpointer data) {
  auto* ctx = static_cast<ProbeContext*>(data);
  g_weak_ref_clear(&ctx->pipeline);
  delete ctx;
}

void add_probe(GstPad* pad, GstElement* pipeline, const std::shared_ptr<Counters>& counters, Counter sum,
               Counter count) {
  auto* ctx = new ProbeContext{counters, sum, count, {}, {}};
  g_weak_ref_init(&ctx->pipeline, pipeline);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, latency_probe, ctx, free_probe);
}

void install_latency_probes(const gst::Pipeline& pipeline, std::size_t n, const std::shared_ptr<Counters>& counters) {
  GstElement* top = pipeline.element().get();
  const std::string queue_name = fmt::format("src_queue_{}", n);
  if (const gst::Element queue = pipeline.child(queue_name)) {
    if (GstPad* pad = gst_element_get_static_pad(queue.get(), "src")) {
      add_probe(pad, top, counters, kCaptureSum, kCaptureCount);
      gst_object_unref(pad);
      QLOG(debug, kLog, "Capture latency probe installed on {}", queue_name);
    } else {
      QLOG(warn, kLog, "Source queue has no src pad for capture latency measurement");
    }
  } else {
    QLOG(debug, kLog, "No {} found for capture latency measurement", queue_name);
  }
  gst::Element encoder;
  for (const char* role : {"nvenc", "vaenc", "nvenc_h265", "nvenc_av1"}) {
    encoder = pipeline.child(fmt::format("{}_{}", role, n));
    if (encoder) break;
  }
  if (!encoder) {
    QLOG(debug, kLog, "No known encoder element found for latency measurement (track {})", n);
    return;
  }
  QLOG(debug, kLog, "Found encoder element '{}' for latency measurement", gst::name_of(encoder));
  if (GstPad* sink = gst_element_get_static_pad(encoder.get(), "sink")) {
    add_probe(sink, top, counters, kInSum, kInCount);
    gst_object_unref(sink);
    QLOG(debug, kLog, "Encoder-sink latency probe installed for track {}", n);
  } else {
    QLOG(warn, kLog, "Encoder has no sink pad for pre-encode latency measurement");
  }
  if (GstPad* src = gst_element_get_static_pad(encoder.get(), "src")) {
    add_probe(src, top, counters, kOutSum, kOutCount);
    gst_object_unref(src);
    QLOG(debug, kLog, "Encoder latency probe installed for track {}", n);
  } else {
    QLOG(warn, kLog, "Encoder has no src pad for latency measurement");
  }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> caps_size(const gst::Pipeline& pipeline, std::size_t n) {
  const gst::Element queue = pipeline.child(fmt::format("src_queue_{}", n));
  if (!queue) return std::nullopt;
  GstPad* pad = gst_element_get_static_pad(queue.get(), "src");
  if (pad == nullptr) return std::nullopt;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_get_allowed_caps(pad);
  gst_object_unref(pad);
  if (caps == nullptr) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  gint w = 0;
  gint h = 0;
  if (gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h) && w >= 0 && h >= 0) {
      size = std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
  }
  gst_caps_unref(caps);
  return size;
}

std::uint32_t doubled(std::uint32_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() / 2 ? std::numeric_limits<std::uint32_t>::max() : v * 2;
}

// Drains the bus's errors after a failed change to PLAYING: "; {path}: {message}: {debug}" each.
std::string state_failure_details(const gst::Pipeline& pipeline) {
  std::string details;
  const gst::Bus bus = pipeline.bus();
  while (auto message = gst::pop(bus)) {
    if (gst::kind_of(*message) != gst::kMessageError) continue;
    const auto problem = gst::problem_of(*message);
    if (!problem) continue;
    fmt::format_to(std::back_inserter(details), "; {}: {}: {}", problem->source_path.value_or(""), problem->message,
                   problem->debug.value_or(""));
  }
  return details;
}

using pipeline::detail::boxed;

// A launch text may end in caps ("videotestsrc ! video/x-raw,width=320"), which gst-launch's
// grammar only accepts between two elements. The head is parsed and the caps become a filter.
std::optional<std::pair<std::string, std::string>> split_trailing_caps(std::string_view text) {
  const std::size_t bang = text.rfind('!');
  if (bang == std::string_view::npos) return std::nullopt;
  std::string_view tail = text.substr(bang + 1);
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.front())) != 0) tail.remove_prefix(1);
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back())) != 0) tail.remove_suffix(1);
  const std::string_view media = tail.substr(0, tail.find_first_of(", ("));
  if (media.find('/') == std::string_view::npos || media.find('=') != std::string_view::npos) return std::nullopt;
  GstCaps* caps = gst_caps_from_string(std::string(tail).c_str());
  if (caps == nullptr) return std::nullopt;
  gst_caps_unref(caps);
  return std::pair{std::string(text.substr(0, bang)), std::string(tail)};
}

}  // namespace detail::gst_pipeline

using namespace detail::gst_pipeline;

void VideoPipeline::Impl::stop_watch() {
  watch->stop.store(true, std::memory_order_release);
  if (watcher.joinable()) {
    // The watch holds its own bus reference: posting wakes it even after the pipeline is gone.
    if (watch_bus) {
      gst_bus_post(watch_bus.get(), gst_message_new_application(nullptr, gst_structure_new_empty("velko-stop")));
    }
    watcher.join();
  }
  watch_bus.reset();
}

VideoPipeline::VideoPipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoPipeline::VideoPipeline(VideoPipeline&&) noexcept = default;
VideoPipeline& VideoPipeline::operator=(VideoPipeline&& other) noexcept {
  if (this != &other) {
    if (impl_) stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
VideoPipeline::~VideoPipeline() {
  if (impl_) stop();
}

std::expected<VideoPipeline, core::BoxedError> VideoPipeline::create(PipelineConfig config) {
  if (auto ok = gst::init(); !ok) return std::unexpected(boxed(ok.error()));
  auto impl = std::make_unique<Impl>();
  impl->settings = gst_pipeline::derive_settings(config);
  for (const VideoTrackConfig& t : config.tracks) {
    impl->mask_queues.push_back(t.source_type == VideoSourceType::LidarPcd
                                    ? std::make_shared<media_types::LidarMaskQueue>()
                                    : nullptr);
    impl->counters.push_back(std::make_shared<Counters>());
    impl->native_sizes.emplace_back();
  }
  const auto has_plugin = [](std::string_view name) { return gst::has_plugin(name); };
  if (auto missing = gst_pipeline::missing_plugins_text(gst_pipeline::required_plugins(config, has_plugin), has_plugin)) {
    return std::unexpected(core::BoxedError(std::move(*missing)));
  }
  impl->config = std::move(config);
  QLOG(info, kLog, "GStreamer initialized successfully");
  return VideoPipeline(std::move(impl));
}

std::expected<std::vector<media_types::VideoTrackHandle>, core::BoxedError> VideoPipeline::start() {
  Impl& s = *impl_;
  for (const VideoTrackConfig& t : s.config.tracks) {
    if (t.fps == 0) {
      return std::unexpected(core::BoxedError(fmt::format(
          "Track '{}': fps is 0 (auto-detect) but could not detect framerate from source. Set fps explicitly in your "
          "config.",
          t.name)));
    }
  }
  auto top = gst::make_element("pipeline", "velko-video");
  if (!top) return std::unexpected(boxed(top.error()));
  auto pipeline = gst::Pipeline::from(std::move(*top));
  if (!pipeline) return std::unexpected(core::BoxedError("the pipeline factory made no pipeline"));
  GstBin* bin = GST_BIN(pipeline->element().get());

  const std::vector<VideoTrackConfig> tracks = s.config.tracks;
  std::vector<media_types::VideoTrackHandle> handles;
  for (std::size_t n = 0; n < tracks.size(); ++n) {
    const VideoTrackConfig& t = tracks[n];
    QLOG(info, kLog, "Building track {}: {} with encoder {}", n, t.name, t.encoder.element_name());
    auto source = gst_pipeline::build_source(t, n, s.settings.gpu_id);
    if (!source) return std::unexpected(std::move(source.error()));
    std::vector<gst::Element> encoder;
    if (t.is_encoded_source()) {
      QLOG(info, kLog, "Track {}: {} passthrough - skipping encoder", n, t.encoder.codec());
    } else {
      auto built = build_encoder(s.settings, t, n);
      if (!built) return std::unexpected(std::move(built.error()));
      encoder = std::move(*built);
    }
    auto output = gst_output::build_output(t.encoder.codec(), n);
    if (!output) return std::unexpected(std::move(output.error()));
    auto [sender, receiver] = qurel::sync::Channel<media_types::video_types::EncodedFrame>::make(4);
    gst_output::install_callback(output->back(), std::move(sender), s.mask_queues[n], n, t.encoder.codec());

    // Add in link order; the bin takes a reference of its own to each (they are not floating).
    std::vector<const gst::Element*> chain;
    if (source->bin) chain.push_back(&source->bin);
    for (const auto& e : source->elements) chain.push_back(&e);
    for (const auto& e : encoder) chain.push_back(&e);
    for (const auto& e : *output) chain.push_back(&e);
    for (const gst::Element* e : chain) {
      if (gst_bin_add(bin, e->get()) == FALSE) {
        return std::unexpected(core::BoxedError(fmt::format("Failed to add {} to the pipeline", gst::name_of(*e))));
      }
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (gst_element_link(chain[i - 1]->get(), chain[i]->get()) == FALSE) {
        return std::unexpected(core::BoxedError(fmt::format("Failed to link {} to {}", gst::name_of(*chain[i - 1]),
                                                            gst::name_of(*chain[i]))));
      }
    }
    handles.push_back({.name = t.name, .frames = std::move(receiver), .index = n});
  }

  for (std::size_t n = 0; n < tracks.size(); ++n) install_latency_probes(*pipeline, n, s.counters[n]);

  // GStreamer's own call: velko-gst's set_state takes the bus error it reports, and the details
  // below list every error on the bus.
  if (gst_element_set_state(pipeline->element().get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string text = "Element failed to change its state" + state_failure_details(*pipeline);
    (void)pipeline->set_state(gst::State::null);
    return std::unexpected(core::BoxedError(std::move(text)));
  }
  s.pipeline = std::move(pipeline);

  for (std::size_t n = 0; n < tracks.size(); ++n) {
    const VideoTrackConfig& t = tracks[n];
    if (auto size = caps_size(*s.pipeline, n)) {
      s.native_sizes[n] = size;
      QLOG(info, kLog, "Track {}: native size {}x{}", n, size->first, size->second);
    } else if (auto configured = gst_pipeline::configured_native_size(t)) {
      s.native_sizes[n] = configured;
      QLOG(info, kLog, "Track {}: native size {}x{} (from config)", n, configured->first, configured->second);
    }
  }

  s.stop_watch();  // a restart replaces the previous watch
  s.watch->stop.store(false, std::memory_order_release);
  if (gst::Bus bus = s.pipeline->bus()) {
    s.watch_bus = bus;
    s.watcher = std::thread(watch_bus, std::move(bus), s.watch);
  }
  QLOG(info, kLog, "Pipeline started with {} tracks", handles.size());
  return handles;
}

void VideoPipeline::stop() {
  Impl& s = *impl_;
  s.pipeline.reset();  // to NULL, then released
  s.stop_watch();
}

std::optional<std::string> VideoPipeline::take_error_message() {
  auto guard = impl_->watch->error.try_lock_checked();
  if (!guard) return std::nullopt;
  return std::exchange(**guard, std::nullopt);
}

bool VideoPipeline::has_failed() const { return impl_->watch->failed.load(std::memory_order_acquire); }

std::optional<PipelineLatencyStats> VideoPipeline::take_latency_stats(std::size_t index) {
  if (index >= impl_->counters.size()) return std::nullopt;
  Counters& c = *impl_->counters[index];
  std::array<std::uint64_t, 8> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = c[i].exchange(0, std::memory_order_relaxed);
  if (v[kCaptureCount] == 0 && v[kOutCount] == 0) return std::nullopt;
  const auto avg = [&v](Counter sum, Counter count) {
    return v[count] == 0 ? 0.0 : static_cast<double>(v[sum]) / static_cast<double>(v[count]) / 1000.0;
  };
  PipelineLatencyStats stats;
  stats.capture_latency_ms = avg(kCaptureSum, kCaptureCount);
  stats.total_latency_ms = avg(kOutSum, kOutCount);
  stats.pipeline_latency_ms = std::max(stats.total_latency_ms - stats.capture_latency_ms, 0.0);
  stats.frames_sampled = std::max(v[kCaptureCount], v[kOutCount]);
  if (v[kOutCount] != 0 && v[kInCount] != 0) {
    stats.encode_ms = std::max(stats.total_latency_ms - avg(kInSum, kInCount), 0.0);
  }
  stats.send_ms = avg(kSendSum, kSendCount);
  return stats;
}

void VideoPipeline::record_send_latency(std::size_t index, std::uint64_t us) {
  if (index >= impl_->counters.size()) return;
  (*impl_->counters[index])[kSendSum].fetch_add(us, std::memory_order_relaxed);
  (*impl_->counters[index])[kSendCount].fetch_add(1, std::memory_order_relaxed);
}

const EncoderChainSettings& VideoPipeline::encoder_settings() const { return impl_->settings; }

std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> VideoPipeline::native_sizes() const {
  return impl_->native_sizes;
}

namespace gst_pipeline {

EncoderChainSettings derive_settings(const PipelineConfig& config) {
  EncoderChainSettings s;
  s.gpu_id = config.gpu_id;
  if (config.keyframe_distance == -1.0) {
    s.keyframe_interval = -1;
    s.rate_buffer_seconds = 1.5;
  } else {
    const double fps = config.tracks.empty() ? 30.0 : static_cast<double>(config.tracks.front().fps);
    const double frames = std::trunc(fps * config.keyframe_distance);
    const double clamped = std::clamp(frames, 60.0, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    s.keyframe_interval = static_cast<std::int32_t>(std::isnan(frames) ? 60.0 : clamped);
    s.rate_buffer_seconds = 3.0;
  }
  return s;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> configured_native_size(const VideoTrackConfig& track) {
  if (!track.v4l2_capture_resolution) return std::nullopt;
  auto [w, h] = *track.v4l2_capture_resolution;
  if (track.stitch_layout == "side_by_side") w = doubled(w);
  if (track.stitch_layout == "top_bottom") h = doubled(h);
  return std::pair{w, h};
}

std::vector<std::string> required_plugins(const PipelineConfig& config,
                                          const std::function<bool(std::string_view)>& has_plugin) {
  std::vector<std::string> out{"app"};
  const auto add = [&out](std::string_view name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  };
  for (const VideoTrackConfig& t : config.tracks) {
    if (t.source_type == VideoSourceType::V4L2) add("video4linux2");
    if (t.source_format && media_types::video_types::is_mjpeg_source_format(*t.source_format)) add("jpeg");
    if (!t.is_encoded_source()) {
      switch (t.encoder) {
        case VideoEncoder::NvH264:
        case VideoEncoder::NvH265:
        case VideoEncoder::NvAv1:
          add("nvcodec");
          break;
        case VideoEncoder::VaH264:
          add(has_plugin("va") ? "va" : "vaapi");
          break;
        case VideoEncoder::VtH264:
          add("applemedia");
          break;
        case VideoEncoder::X264:
          add("x264");
          break;
      }
    }
    if (t.source_format &&
        media_types::video_types::encoded_source_codec(*t.source_format) == media_types::EncodedSourceCodec::H265) {
      add("videoparsersbad");
    }
    if (t.encoder == VideoEncoder::NvH265 || t.encoder == VideoEncoder::NvAv1) add("videoparsersbad");
  }
  return out;
}

std::optional<std::string> missing_plugins_text(const std::vector<std::string>& required,
                                                const std::function<bool(std::string_view)>& has_plugin) {
  std::vector<std::string> missing;
  for (const std::string& p : required) {
    if (!has_plugin(p)) missing.push_back(p);
  }
  if (missing.empty()) return std::nullopt;
  const auto is_missing = [&missing](std::string_view p) {
    return std::find(missing.begin(), missing.end(), p) != missing.end();
  };
  std::string text = fmt::format("Missing GStreamer plugins: {}\n\n  Install with:\n", fmt::join(missing, ", "));
  struct Hint {
    std::vector<std::string_view> plugins;
    std::vector<std::string_view> lines;
  };
  const Hint hints[] = {
      {{"nvcodec"},
       {"    sudo apt install gstreamer1.0-plugins-bad  # NVIDIA NVENC", "    # Also requires: NVIDIA driver + libnvidia-encode",
        "    # Verify: gst-inspect-1.0 nvh264enc"}},
      {{"va", "vaapi"},
       {"    sudo apt install gstreamer1.0-plugins-bad gstreamer1.0-vaapi",
        "    # Intel: also install intel-media-va-driver-non-free", "    # AMD: also install mesa-va-drivers"}},
      {{"applemedia"}, {"    brew install gstreamer  # macOS VideoToolbox"}},
      {{"x264"}, {"    sudo apt install gstreamer1.0-plugins-ugly  # x264enc software encoder"}},
      {{"video4linux2"}, {"    sudo apt install gstreamer1.0-plugins-good  # V4L2 camera support"}},
      {{"jpeg"}, {"    sudo apt install gstreamer1.0-plugins-good  # MJPEG/JPEG decode"}},
      {{"videoparsersbad"}, {"    sudo apt install gstreamer1.0-plugins-bad  # H.265/AV1 parsers"}},
  };
  for (const Hint& h : hints) {
    if (std::none_of(h.plugins.begin(), h.plugins.end(), is_missing)) continue;
    for (std::string_view line : h.lines) fmt::format_to(std::back_inserter(text), "{}\n", line);
  }
  return text;
}

std::expected<SourceChain, core::BoxedError> build_source(const VideoTrackConfig& track, std::size_t n,
                                                          std::int32_t /*gpu_id: the decoder chains' choice*/) {
  if (track.source_type != VideoSourceType::GStreamer) {
    return std::unexpected(core::BoxedError(
        fmt::format("Track {}: source type {} has no source chain in this build", n, track.source_type)));
  }
  if (!track.gstreamer_pipeline) {
    return std::unexpected(core::BoxedError("gstreamer_pipeline required for GStreamer source type"));
  }
  QLOG(info, kLog, "Track {}: Building GStreamer source from: {}", n, *track.gstreamer_pipeline);
  const auto split = split_trailing_caps(*track.gstreamer_pipeline);
  auto bin = gst::parse_bin(split ? split->first : *track.gstreamer_pipeline, true);
  if (!bin) {
    return std::unexpected(core::BoxedError(
        fmt::format("Failed to parse GStreamer pipeline '{}': {}", *track.gstreamer_pipeline, bin.error().message())));
  }
  gst_object_set_name(GST_OBJECT(bin->get()), fmt::format("gst_source_bin_{}", n).c_str());
  auto queue = gst::make_element("queue", fmt::format("src_queue_{}", n));
  if (!queue) return std::unexpected(boxed(queue.error()));
  // One buffer, the oldest dropped: the source never waits for the encoder.
  g_object_set(queue->get(), "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", guint64{0}, "silent", TRUE,
               nullptr);
  if (auto leaky = gst::set_from_string(*queue, "leaky", "downstream"); !leaky) return std::unexpected(boxed(leaky.error()));
  SourceChain chain;
  chain.bin = std::move(*bin);
  if (split) {
    auto caps = gst::make_element("capsfilter", fmt::format("gst_source_caps_{}", n));
    if (!caps) return std::unexpected(boxed(caps.error()));
    if (auto set = gst::set_from_string(*caps, "caps", split->second); !set) return std::unexpected(boxed(set.error()));
    chain.elements.push_back(std::move(*caps));
  }
  chain.elements.push_back(std::move(*queue));
  return chain;
}

}  // namespace gst_pipeline
}  // namespace velko::pipeline
