// video_receive::ReceiverShared: the state one video receiver shares between the receiver
// object, its ingest task, its decoder thread, the stereo query and the Python wrapper (held by
// std::shared_ptr): the six counters, the bounded queue of decoded frames with its readers'
// wait, the first close reason, the stereo flag and whether a keyframe was seen.
// Thread safety: every member from any thread. Lock order: a reader holds the frame-slot mutex
// and then takes the close-reason mutex; mark_dead takes the close-reason mutex and releases it
// before it takes the frame-slot mutex.
#pragma once

#include <velko/media/video_receive_error.hpp>
#include <velko/media/video_receive_frames.hpp>

#include <qurel/sync/raw_mutex.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velko::media::video_receive {

// What a dead receiver answers when no reason was recorded, and a keyframe request once the
// ingest task has ended.
inline constexpr std::string_view kClosedText = "video receiver is closed; open a new receiver to resume";

class ReceiverShared {
 public:
  static constexpr std::uint8_t kStereoUnknown = 255;

  // `max_queued_frames` of at least 1 (open refuses 0).
  explicit ReceiverShared(std::size_t max_queued_frames);

  // The receiver's statistics, incremented with relaxed additions.
  std::atomic<std::uint64_t> packets{0};         // media messages received on the video key
  std::atomic<std::uint64_t> frames{0};          // encoded frames the depacketizer completed
  std::atomic<std::uint64_t> keyframes{0};       // of which keyframes
  std::atomic<std::uint64_t> frames_decoded{0};  // decoded frames offered to the queue
  std::atomic<std::uint64_t> frames_dropped{0};  // refused by a full decoder channel, evicted or discarded
  std::atomic<std::uint64_t> rlnc_recovered{0};  // source packets the RLNC decoder recovered
  std::atomic<std::uint64_t> keyframe_requests{0};  // keyframe requests put on the encoder key
  std::atomic<std::uint8_t> stereo{kStereoUnknown};  // 0 no, 1 yes, 255 unknown
  // Set (release) once the first keyframe arrived: the periodic requests stop; every request
  // counted before it was put before it.
  std::atomic<bool> keyframe_seen{false};

  // Records `reason` if it is the first, marks the receiver closed and wakes every reader.
  // Queued frames stay for the readers.
  void mark_dead(std::string_view reason);
  // The first close reason, or "video receiver is closed; open a new receiver to resume".
  std::string closed_message() const;
  bool is_closed() const;

  // The oldest queued frame, waiting for one: without a timeout until one comes or the receiver
  // dies; with one until the deadline computed at entry. Errors: Timeout; Closed with
  // closed_message() once the queue is empty and the receiver dead.
  std::expected<VideoFrame, VideoReceiveError> recv(std::optional<std::chrono::nanoseconds> timeout);
  // The oldest queued frame, or nothing; never waits. Errors: Closed, as recv.
  std::expected<std::optional<VideoFrame>, VideoReceiveError> try_recv();

  // Queues one decoded frame (the app-sink callback, on a streaming thread): a closed receiver
  // only counts it dropped; a full queue drops its oldest frames (counted) to keep the newest.
  void push_decoded(VideoFrame frame);

  std::size_t max_queued_frames() const { return max_queued_frames_; }

 private:
  std::optional<VideoFrame> pop_locked() QUREL_REQUIRES(slot_mutex_);

  const std::size_t max_queued_frames_;

  // The frame slot; readers wait on frame_ready_ with it.
  mutable qurel::sync::RawMutex slot_mutex_;
  std::condition_variable frame_ready_;
  std::deque<VideoFrame> queue_ QUREL_GUARDED_BY(slot_mutex_);
  bool closed_ QUREL_GUARDED_BY(slot_mutex_) = false;

  mutable qurel::sync::RawMutex reason_mutex_;
  std::optional<std::string> close_reason_ QUREL_GUARDED_BY(reason_mutex_);
};

}  // namespace velko::media::video_receive
