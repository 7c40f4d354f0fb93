// video_receive::VideoReceiver: the operator's end of one robot video track. open() subscribes
// to the track's video key "{robot}/video/{track}" on a core session, starts the ingest task
// (messages → complete encoded frames → the decoder thread), the decoder thread
// "velko-video-decode" (→ RGBA frames in a bounded queue) and a one-time query of the track's
// "…/meta" key for its stereo flag; keyframe requests go to "…/encoder" at start, every period
// until the first keyframe completes, and on request_keyframe.
// A receiver dies once (close, drop, a subscriber error, a decoder failure): the first reason is
// kept, frames queued before still come out, then reads answer Closed with that reason.
// open, close and the ingest task run on the velko::rt::Runtime of the calling thread
// (rt::current()); recv blocks its caller (the Python binding releases the interpreter lock);
// try_recv, request_keyframe and the statistics never wait and may be called from any thread.
// Dropping the receiver stops the tasks without waiting and records "video receiver dropped".
#pragma once

#include <velko/media/receiver_shared.hpp>
#include <velko/media/video_receive_decoder.hpp>
#include <velko/media/video_receive_error.hpp>
#include <velko/media/video_receive_frames.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/sync/channel.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/sync/watch.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velko::core {
class Session;
}

namespace velko::media::video_receive {

struct VideoReceiveOptions {
  // "h264"/"avc", "h265"/"hevc", "av1" (trimmed, any case); absent: detected from the stream.
  std::optional<std::string> codec;
  // A GStreamer decoder element (or launch fragment) used as given; blank counts as absent.
  std::optional<std::string> decoder;
  // Capacity of the decoded-frame queue; absent means 2; 0 is refused.
  std::optional<std::size_t> max_queued_frames;
};

// One keyframe request on its way to the ingest task.
struct KeyframeRequest {};

class VideoReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDecoderChannelCapacity = 32;
  static constexpr std::size_t kKeyframeRequestCapacity = 1024;

  // Errors: InvalidOptions "unknown codec '{}' (supported: h264, h265, av1)", "max_queued_frames
  // must be at least 1" (nothing subscribed yet); OpenFailed "subscribe to {}: {}", "open
  // keyframe publisher {}: {}", "spawn decoder thread: {}". `request_period` is the interval of
  // the keyframe requests before the first keyframe (tests shorten it).
  // Cancellation: throws operation_aborted; what was made is released.
  static qurel::asio::awaitable<std::expected<std::unique_ptr<VideoReceiver>, VideoReceiveError>> open(
      std::shared_ptr<const core::Session> session, std::string robot, std::string track,
      VideoReceiveOptions options, Clock::duration request_period = std::chrono::seconds(1));

  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;
  ~VideoReceiver();

  // The oldest decoded frame, waiting at most `timeout` (none: until one comes or the receiver
  // dies). Errors: Timeout; Closed with closed_message().
  std::expected<VideoFrame, VideoReceiveError> recv(std::optional<std::chrono::nanoseconds> timeout) {
    return shared_->recv(timeout);
  }
  std::expected<std::optional<VideoFrame>, VideoReceiveError> try_recv() { return shared_->try_recv(); }
  // Asks the robot's encoder for a keyframe. Errors: Closed with closed_message() once dead;
  // Closed "video receiver is closed; open a new receiver to resume" once the ingest task ended.
  std::expected<void, VideoReceiveError> request_keyframe();
  std::string closed_message() const { return shared_->closed_message(); }

  // Marks the receiver closed, stops the tasks (the ingest task within 5 s, else it is aborted)
  // and joins the decoder thread on the runtime's blocking pool. A second close finds nothing
  // to stop and succeeds. Errors: CloseFailed with the first problem met ("video receiver
  // ingest task did not stop within 5 seconds; forced cancellation", "join video receiver
  // decoder thread: {}", "video receiver decoder thread panicked during shutdown").
  qurel::asio::awaitable<std::expected<void, VideoReceiveError>> close();

  // The counters, the stereo flag and the keyframe flag, read directly.
  const ReceiverShared& shared() const { return *shared_; }

 private:
  VideoReceiver(std::shared_ptr<ReceiverShared> shared, qurel::sync::Watch<bool>::Sender stop,
                qurel::sync::Channel<KeyframeRequest>::Sender keyframe_requests);

  const std::shared_ptr<ReceiverShared> shared_;
  const qurel::sync::Watch<bool>::Sender stop_;
  const qurel::sync::Channel<KeyframeRequest>::Sender keyframe_requests_;
  // Each taken out once, by close or the drop.
  qurel::sync::Mutex<qurel::runtime::TaskHandle<void>> ingest_;
  qurel::sync::Mutex<qurel::runtime::TaskHandle<void>> metadata_;
  qurel::sync::Mutex<DecoderThread> decoder_thread_;
};

}  // namespace velko::media::video_receive
