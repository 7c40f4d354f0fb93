// QurelAudioPublisher: the sender of one audio track run. Every Opus packet becomes one audio
// chunk message (kind 15: a whole frame, packet and frame sequence equal, consecutive from 0)
// on "velko/{org}/{robot}/audio/{track}", followed by the RLNC repair messages (kind 16) its
// sliding-window encoder owes; the track's AudioCaps are served as a state on "{key}/caps"; a
// matching task keeps the presence flag, which the runner reads before each frame so that
// nothing is sent while nobody listens. Audio is not sealed end to end: operator tools read it
// plain. The publisher is declared RealTime, drop, express, best effort, destination any.
// Logs on "velko_network::qurel_audio".
// Thread safety: create, publish_frame and shutdown run on the track's runtime thread, one call
// at a time; has_subscribers and stats may be read from any thread.
#pragma once

#include <velko/core/error.hpp>
#include <velko/media/audio_types.hpp>

#include <qurel/api/session.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velko::media {

// Relaxed counters of one publisher: chunk and repair messages and their bytes.
struct AudioStatsInner {
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> repairs_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
};

struct AudioStats {
  std::uint64_t frames_sent = 0;
  std::uint64_t repairs_sent = 0;
  std::uint64_t bytes_sent = 0;
  friend bool operator==(const AudioStats&, const AudioStats&) = default;
};

class QurelAudioPublisher {
 public:
  // Declares the publisher and its matching listener and starts the caps state and matching
  // tasks on the calling runtime (which must exist). The window is clamped into 1..32 and the
  // rate to at least 0 (NaN gives 0). Errors: the key's, the declarations'; nothing is left
  // running after one.
  static core::Result<QurelAudioPublisher> create(const qurel::Session& session, std::string_view org,
                                                  std::string_view robot, std::string_view track, unsigned window,
                                                  float repair_rate, const AudioCaps& caps);

  QurelAudioPublisher(QurelAudioPublisher&&) noexcept;
  QurelAudioPublisher& operator=(QurelAudioPublisher&&) noexcept;
  // Without shutdown, aborts the tasks (they end at their next wait).
  ~QurelAudioPublisher();

  bool has_subscribers() const;

  // Sends one frame: its chunk, then the repairs now due. The frame takes the next sequence
  // whatever happens. Errors: a failed put; the frame's remaining messages are not sent.
  core::Result<void> publish_frame(const AudioFrame& frame);

  AudioStats stats() const;
  const std::string& key() const;
  // The sequence the next frame takes (frames sent and failed so far).
  std::uint64_t next_sequence() const;

  // Stops the tasks (awaiting their end) and undeclares the publisher.
  boost::asio::awaitable<void> shutdown();

 private:
  struct State;
  explicit QurelAudioPublisher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velko::media
