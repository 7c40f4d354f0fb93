#include <velko/media/receiver_shared.hpp>

#include <qurel/result/assert.hpp>

namespace velko::media::video_receive {

ReceiverShared::ReceiverShared(std::size_t max_queued_frames) : max_queued_frames_(max_queued_frames) {
  QUREL_ASSERT(max_queued_frames_ >= 1, "a receiver's queue holds at least one frame");
}

void ReceiverShared::mark_dead(std::string_view reason) {
  {
    qurel::sync::MutexLock lock(reason_mutex_);
    if (!close_reason_) {
      close_reason_ = std::string(reason);
    }
  }
  {
    qurel::sync::MutexLock lock(slot_mutex_);
    closed_ = true;
  }
  frame_ready_.notify_all();
}

std::string ReceiverShared::closed_message() const {
  qurel::sync::MutexLock lock(reason_mutex_);
  return close_reason_ ? *close_reason_ : std::string(kClosedText);
}

bool ReceiverShared::is_closed() const {
  qurel::sync::MutexLock lock(slot_mutex_);
  return closed_;
}

std::optional<VideoFrame> ReceiverShared::pop_locked() {
  if (queue_.empty()) {
    return std::nullopt;
  }
  VideoFrame frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

std::expected<VideoFrame, VideoReceiveError> ReceiverShared::recv(std::optional<std::chrono::nanoseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(*timeout, std::chrono::nanoseconds(0)));
  }
  qurel::sync::UniqueMutexLock lock(slot_mutex_);
  for (;;) {
    if (auto frame = pop_locked()) {
      return std::move(*frame);
    }
    if (closed_) {
      return std::unexpected(VideoReceiveError::closed(closed_message()));
    }
    if (!deadline) {
      frame_ready_.wait(lock.native());
      continue;
    }
    if (Clock::now() >= *deadline) {
      return std::unexpected(VideoReceiveError::timeout());
    }
    if (frame_ready_.wait_until(lock.native(), *deadline) == std::cv_status::timeout && queue_.empty() &&
        !closed_) {
      return std::unexpected(VideoReceiveError::timeout());
    }
  }
}

std::expected<std::optional<VideoFrame>, VideoReceiveError> ReceiverShared::try_recv() {
  qurel::sync::MutexLock lock(slot_mutex_);
  if (auto frame = pop_locked()) {
    return frame;
  }
  if (closed_) {
    return std::unexpected(VideoReceiveError::closed(closed_message()));
  }
  return std::optional<VideoFrame>();
}

void ReceiverShared::push_decoded(VideoFrame frame) {
  {
    qurel::sync::MutexLock lock(slot_mutex_);
    if (closed_) {
      frames_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    frames_decoded.fetch_add(1, std::memory_order_relaxed);
    while (queue_.size() >= max_queued_frames_) {
      queue_.pop_front();
      frames_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_back(std::move(frame));
  }
  frame_ready_.notify_one();
}

}  // namespace velko::media::video_receive
