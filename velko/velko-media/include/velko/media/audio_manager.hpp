// The robot's audio tracks.
//  - AudioBackend / build_backend: a track's capture, one GStreamer pipeline (AudioPipeline)
//    for every source type; releasing the backend releases the pipeline.
//  - AudioManager::start reserves uplink for every track's source and repair traffic
//    (network_state::AUDIO_RESERVED_KBPS) and starts one OS thread "audio-{track}" per track,
//    which runs run_track on a current-thread runtime of its own: a liveliness token on
//    "{key}/alive", then capture → publisher runs (run_track_once) while somebody listens,
//    restarted 2 s after a failure when the track allows missing capture. shutdown (also on
//    release) signals every track, then joins their threads; a second call does nothing.
// Logs on "velko_network::audio_manager", tagged "[audio {track}]" or "[audio]".
// Thread safety: AudioManager from one owner thread; run_track and run_track_once run on a
// track's runtime thread.
#pragma once

#include <velko/media/audio_types.hpp>
#include <velko/media/gst_audio.hpp>

#include <qurel/api/session.hpp>
#include <qurel/sync/watch.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Kilobits per second of uplink the tracks need: per track (bitrate_bps / 1000) × (1 +
// repair_rate), rounded up, summed in 32 bits.
std::uint32_t audio_reservation_kbps(const std::vector<AudioTrackConfig>& configs);

// A sent true, or every sender gone, stops a track.
using AudioStop = qurel::sync::Watch<bool>;

// The body of one track, until a stop (or, without allow_missing, its first failure).
boost::asio::awaitable<void> run_track(qurel::Session session, std::string org, std::string robot,
                                       AudioTrackConfig config, AudioStop::Receiver stop);

// One run: capture, publisher, and the streaming loop until a stop (success) or a failure (its
// text: the backend's, "capture start failed: {}", "publisher setup failed: {}", "frame
// channel closed — capture ended", the bus poll's).
boost::asio::awaitable<std::expected<void, std::string>> run_track_once(const qurel::Session& session,
                                                                        const std::string& org, const std::string& robot,
                                                                        const AudioTrackConfig& config,
                                                                        AudioStop::Receiver& stop);

class AudioManager {
 public:
  // Never fails: a track whose thread cannot start is logged and left out.
  static AudioManager start(const qurel::Session& session, const std::string& org, const std::string& robot,
                            std::vector<AudioTrackConfig> configs);

  AudioManager(AudioManager&&) noexcept = default;
  AudioManager& operator=(AudioManager&&) = delete;
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;
  ~AudioManager();

  // Stops every track and waits for their threads. Idempotent.
  void shutdown();

  // The tracks whose thread was started.
  std::size_t track_count() const { return runners_.size(); }

 private:
  struct AudioTrackRunner {
    std::string name;
    std::optional<AudioStop::Sender> stop;
    std::optional<std::thread> thread;
    // What escaped the thread's body, if anything.
    std::shared_ptr<std::optional<std::string>> panic;
  };

  AudioManager() = default;
  std::vector<AudioTrackRunner> runners_;
};

}  // namespace velko::media
