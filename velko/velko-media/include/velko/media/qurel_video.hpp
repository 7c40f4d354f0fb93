// QurelVideoPublisher: the robot's sender of one video track whose reliability is reliable,
// best effort or mixed: every frame is one whole-frame message on the video key (kind 10 with
// its capture time, else kind 5 with the time since the publisher started), the stack
// delivering it as the reliability says; mixed puts keyframes (and NACK answers) on a reliable
// publisher and the other frames on a best-effort one. It marks long-term-reference frames
// (LtrState), keeps its last 64 messages to answer NACKs by frame sequence, publishes the
// smoothed NACK round-trip time (kind 9) every 2 s while NACKs come, and runs the matching and
// encoder-control tasks it shares with the chunked publisher (publisher_tasks.hpp). Every
// frame goes to the frame telemetry, a failed put too, and every 150th sequence (0 included)
// the track's egress audit reports its pressure to the network state.
// Keys, for V = "velko/{org}/{robot}/{kind}/{track}": frames, retransmissions and reports on V,
// NACKs on "V/nack", encoder control on "V/encoder". Logs on "velko_network::qurel_video".
// Datagram and Automatic reliability belong to DatagramVideoPublisher: passing one here is a
// broken invariant.
// Create, publish_frame and shutdown run on a thread of the track's velko::rt::Runtime;
// publish_frame is called for one frame at a time. The cells the worker reads (flags, the frame
// counter, LtrState, the watches) are atomics and watches.
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/core/error.hpp>
#include <velko/media/every.hpp>
#include <velko/media/ltr_state.hpp>
#include <velko/media/qurel_video_frame.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>
#include <velko/track_settings/video_reliability.hpp>

#include <qurel/api/session.hpp>
#include <qurel/sync/watch.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velko::media::qurel_video {

using Instant = std::chrono::steady_clock::time_point;

// The NACK round-trip time, smoothed: the first sample as it is, then 0.3 × sample + 0.7 ×
// the smoothed value.
class RttSmoother {
 public:
  double add(double sample_us);
  std::optional<double> value() const { return samples_ == 0 ? std::nullopt : std::optional(smoothed_); }

 private:
  double smoothed_ = 0;
  std::uint64_t samples_ = 0;
};

// What the NACK responder counts over its 10-second statistics window.
struct NackStats {
  std::uint64_t received = 0;  // sequences asked for
  std::uint64_t retransmitted = 0;
  std::uint64_t not_found = 0;
  std::uint64_t deduplicated = 0;
};

class NackStatsWindow {
 public:
  explicit NackStatsWindow(Instant start) : window_(std::chrono::seconds(10), start) {}

  NackStats& counts() { return counts_; }
  // Once the window is 10 s old: the line "NACK stats: received={} retransmitted={}
  // not_found={} deduped={} rtt={}ms" when a NACK came in (nothing otherwise), the counts
  // zeroed and a new window from `now`.
  std::optional<std::string> roll(Instant now, double smoothed_rtt_us);

 private:
  Every window_;
  NackStats counts_;
};

struct QurelVideoOptions {
  // The publishers and the NACK subscription; the encoder-control subscription.
  qurel::Session session;
  qurel::Session control_session;
  std::string org;
  std::string robot;
  std::string kind = "video";
  std::string track;
  track_settings::VideoReliability reliability = track_settings::VideoReliability::Reliable;
  std::optional<core::E2eCipher> cipher{};
  std::optional<media_types::LidarSidecarChannel> lidar_sidecar{};
};

// Counters from the publisher's start.
struct QurelVideoCounters {
  std::atomic<std::uint64_t> nacks_received{0};  // sequences
  std::atomic<std::uint64_t> truncated_nacks{0};
  std::atomic<std::uint64_t> retransmitted{0};
  std::atomic<std::uint64_t> not_found{0};
  std::atomic<std::uint64_t> deduplicated{0};
  std::atomic<std::uint64_t> reports{0};  // kind-9 reports put
};

class QurelVideoPublisher {
 public:
  // Declares the publishers, the subscribers and the matching listener and starts the three
  // tasks. Errors: a key that is not a key expression, a declaration that fails.
  static core::Result<std::unique_ptr<QurelVideoPublisher>> create(QurelVideoOptions options);
  ~QurelVideoPublisher();
  QurelVideoPublisher(const QurelVideoPublisher&) = delete;
  QurelVideoPublisher& operator=(const QurelVideoPublisher&) = delete;

  // The frame step. Errors: a sealing failure; the put's error (the frame is not kept for
  // NACKs then). Nothing is retried.
  core::Result<void> publish_frame(qurel_video::VideoFrame frame);
  // Aborts the tasks and waits for each; the declarations go with the publisher. Once only.
  boost::asio::awaitable<void> shutdown();

  const std::string& video_key() const;

  // Cells of the worker.
  std::atomic<bool>& keyframe_requested();  // created set
  std::atomic<bool>& new_subscriber();
  bool has_subscribers() const;
  // The next frame sequence to give (acquire).
  std::uint64_t next_sequence() const;
  // Frames put so far (the "[track diag]" lag).
  std::uint64_t frames_sent() const;
  LtrState& ltr();
  qurel::sync::Watch<bool>::Receiver matching_receiver() const;
  qurel::sync::Watch<std::optional<std::string>>::Receiver codec_switch_receiver() const;
  const QurelVideoCounters& counters() const;

  struct State;

 private:
  explicit QurelVideoPublisher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velko::media::qurel_video
