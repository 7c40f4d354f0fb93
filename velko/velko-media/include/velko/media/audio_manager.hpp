// The audio tracks' capture backend: one GStreamer capture pipeline per track (AudioPipeline),
// behind the small interface the track runner uses; every source type, Alsa included, is served
// by it. Releasing the backend releases the pipeline.
// Thread safety: one owner thread, as AudioPipeline.
#pragma once

#include <velko/media/audio_types.hpp>
#include <velko/media/gst_audio.hpp>

#include <expected>
#include <string>

namespace velko::media {

class AudioBackend {
 public:
  explicit AudioBackend(AudioPipeline pipeline) : pipeline_(std::move(pipeline)) {}

  std::expected<AudioTrackHandle, std::string> start() { return pipeline_.start(); }
  std::expected<void, std::string> poll_health() { return pipeline_.poll_bus(); }
  // Sets the pipeline to NULL ahead of its release.
  void stop() { pipeline_.stop(); }

 private:
  AudioPipeline pipeline_;
};

// The backend of a copy of `config`. Errors: AudioPipeline::create's.
std::expected<AudioBackend, std::string> build_backend(const AudioTrackConfig& config);

}  // namespace velko::media
