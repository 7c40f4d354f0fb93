// VideoPipeline: one GStreamer pipeline for the video tracks of a robot. For every track a
// source chain, an encoder chain unless the source is already encoded, and the output stage
// whose app sink feeds the track's frame channel (4 frames). `create` checks that the plug-ins
// the tracks need are installed; `start` builds and plays the graph and returns one handle per
// track; `stop` (also run on destruction) tears it down and joins the thread that watches the
// bus. That thread stores the first pipeline error or end of stream for take_error_message and
// raises has_failed(). GStreamer stays behind the private implementation: this header includes
// neither GStreamer nor GLib.
// Thread safety: create, start and stop from one thread; take_error_message,
// take_latency_stats, has_failed and record_send_latency from any thread.
#pragma once

#include <velko/core/boxed_error.hpp>
#include <velko/gst/handle.hpp>
#include <velko/media_types/video_types.hpp>
#include <velko/pipeline/gst_control.hpp>
#include <velko/pipeline/gst_encoders.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::pipeline {

struct PipelineConfig {
  std::vector<media_types::VideoTrackConfig> tracks = {};  // a track's position is its index
  double keyframe_distance = -1.0;                    // seconds; -1.0: no periodic keyframes
  std::int32_t gpu_id = -1;
};

struct PipelineLatencyStats {
  double capture_latency_ms = 0;
  double total_latency_ms = 0;
  double pipeline_latency_ms = 0;
  std::uint64_t frames_sampled = 0;
  double memcpy_ms = 0;
  double vic_ms = 0;
  double encode_ms = 0;
  double send_ms = 0;
};

class VideoPipeline {
 public:
  // Errors: GStreamer's initialisation error; "Missing GStreamer plugins: …" with install hints.
  static std::expected<VideoPipeline, core::BoxedError> create(PipelineConfig config);

  VideoPipeline(VideoPipeline&&) noexcept;
  VideoPipeline& operator=(VideoPipeline&&) noexcept;
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;
  ~VideoPipeline();

  // Builds and plays the graph; the handles come in track order. Errors: a track with fps 0;
  // the source, encoder and output builders' errors; GStreamer's add and link errors; "Element
  // failed to change its state" with the bus's errors appended. After an error the pipeline may
  // still be stopped (and is, on destruction).
  std::expected<std::vector<media_types::VideoTrackHandle>, core::BoxedError> start();
  // Idempotent; never waits for the bus watch's poll.
  void stop();

  // The failure the bus watch recorded, once; none when there is none or its lock is poisoned.
  std::optional<std::string> take_error_message();
  // True once the bus watch has recorded a failure (release store after the text).
  bool has_failed() const;
  // The latency figures since the last call; none for an unknown track or without samples.
  std::optional<PipelineLatencyStats> take_latency_stats(std::size_t index);
  // The track worker's send time of one frame, for the send figures.
  void record_send_latency(std::size_t index, std::uint64_t us);

  // Encoder levers, by track name (a name no track has means the first track). Each works on the
  // live elements and reports only through the log; on a pipeline not started, or stopped, it
  // does nothing. The encoder is found as "nvenc_{n}", "vaenc_{n}", "vtenc_{n}", "nvenc_h265_{n}"
  // or "nvenc_av1_{n}": x264enc tracks are never retuned.
  void set_bitrate(std::string_view track, std::uint32_t kbps);
  void request_keyframe(std::string_view track);
  void set_intra_refresh(std::string_view track, bool on);
  void set_gop(std::string_view track, std::uint32_t frames);
  // Sets the size capsfilter "scale_caps_{n}" to the clamped size (gst_control::plan_resize);
  // `crop` is clamped or cleared in place, and never applied to the video here.
  void set_output_resolution(std::string_view track, std::uint32_t width, std::uint32_t height,
                             std::optional<CropRect>& crop);

  const EncoderChainSettings& encoder_settings() const;
  // The native size of each track found by start (or taken from its configuration).
  std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> native_sizes() const;

  static std::expected<std::vector<gst::Element>, core::BoxedError> build_encoder(
      const EncoderChainSettings& settings, const media_types::VideoTrackConfig& track, std::size_t index) {
    return gst_encoders::build_encoder(settings, track, index);
  }
  static std::optional<std::string> qp_range_for_bitrate(const media_types::VideoTrackConfig& track,
                                                         std::uint32_t bitrate_kbps) {
    return gst_encoders::qp_range_for_bitrate(track, bitrate_kbps);
  }

  struct Impl;

 private:
  explicit VideoPipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace gst_pipeline {

// keyframe_interval and rate_buffer_seconds from the configuration; gpu_id as given.
EncoderChainSettings derive_settings(const PipelineConfig& config);

// The size a track's configuration gives when its caps name none: the capture resolution, with
// the width doubled for a "side_by_side" stitch and the height for "top_bottom" (saturating).
std::optional<std::pair<std::uint32_t, std::uint32_t>> configured_native_size(const media_types::VideoTrackConfig& track);

// The plug-ins the tracks need, each once, in first-seen order, starting with "app".
// `has_plugin` tells whether the registry has a plug-in (it decides between "va" and "vaapi").
std::vector<std::string> required_plugins(const PipelineConfig& config,
                                          const std::function<bool(std::string_view)>& has_plugin);
// The missing ones among `required`, with their install hints; none when nothing is missing.
std::optional<std::string> missing_plugins_text(const std::vector<std::string>& required,
                                                const std::function<bool(std::string_view)>& has_plugin);

// The custom launch source: the bin "gst_source_bin_{n}" parsed from `gstreamer_pipeline` with
// ghost pads, then the tail queue "src_queue_{n}" (one buffer, leaky downstream, silent).
// Errors: "gstreamer_pipeline required for GStreamer source type"; "Failed to parse GStreamer
// pipeline '{}': {}".
struct SourceChain {
  gst::Element bin;  // empty for chains without a parsed bin
  std::vector<gst::Element> elements;
};
std::expected<SourceChain, core::BoxedError> build_source(const media_types::VideoTrackConfig& track,
                                                          std::size_t index, std::int32_t gpu_id);

}  // namespace gst_pipeline
}  // namespace velko::pipeline
