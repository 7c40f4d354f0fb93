// AudioPipeline: the capture pipeline of one audio track: the source, a leaky queue of 8
// buffers, conversion and resampling to the track's rate (and at most its channel count),
// Opus, and an app sink named "audio_appsink" that hands every packet to the track's frame
// channel (8 packets; a full or closed channel drops and counts the packet, logging the 1st,
// 50th, 100th …). The channel's sender lives in the sink's callback, so the channel closes when
// the pipeline is released. Releasing the pipeline sets it to NULL.
// Lifecycle: create (parsed, not playing), start once, poll_bus periodically, release.
// Logs on "velko_network::gst_audio", every line tagged "[audio {track}]".
// Thread safety: one owner thread; start blocks it up to about 3 s while the encoder
// negotiates (a plain sleep: call it from the track's own thread).
#pragma once

#include <velko/media/audio_types.hpp>

#include <velko/gst/pipeline.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace velko::media {

// The launch text of `config`'s pipeline. Errors: "audio track '{}' uses source_type=pipeline
// but no `pipeline` string was set" (a Pipeline track with a blank fragment); "audio track '{}':
// device name must not contain quotes, backslashes or control characters" (the device is
// pasted into the text inside quotes).
std::expected<std::string, std::string> audio_launch_text(const AudioTrackConfig& config);

class AudioPipeline {
 public:
  // Builds and parses the launch text. Errors: "GStreamer init failed: {}", the launch text's,
  // "failed to parse audio pipeline for '{}': {}", "parsed audio pipeline for '{}' is not a
  // Pipeline".
  static std::expected<AudioPipeline, std::string> create(AudioTrackConfig config);

  AudioPipeline(AudioPipeline&& other) noexcept
      : config_(std::move(other.config_)), pipeline_(std::exchange(other.pipeline_, std::nullopt)) {}
  AudioPipeline& operator=(AudioPipeline&& other) noexcept;
  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;
  ~AudioPipeline();

  // Wires the app sink, plays, and waits up to 3 s for the encoder's caps (the configured
  // values, with a warning, when none came). Errors: "audio pipeline has no element named
  // 'audio_appsink'", "'audio_appsink' is not an AppSink", "failed to start audio pipeline
  // '{}': {}".
  std::expected<AudioTrackHandle, std::string> start();

  // Consumes the bus's pending messages without waiting. Errors: "audio pipeline '{}' reached
  // EOS", "audio pipeline '{}' error from {path}: {text} ({debug})" (path and debug as
  // Some("…") or None); a warning is logged and skipped.
  std::expected<void, std::string> poll_bus();

  // Sets the pipeline to NULL (harmless twice); logs a failure.
  void stop();

  const AudioTrackConfig& config() const { return config_; }
  // The GStreamer pipeline, for diagnostics and tests (its state is this object's to change).
  const gst::Pipeline& pipeline() const { return *pipeline_; }

 private:
  AudioPipeline(AudioTrackConfig config, gst::Pipeline pipeline)
      : config_(std::move(config)), pipeline_(std::move(pipeline)) {}

  AudioTrackConfig config_;
  std::optional<gst::Pipeline> pipeline_;
};

}  // namespace velko::media
