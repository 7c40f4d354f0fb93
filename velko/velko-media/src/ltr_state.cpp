#include <velko/media/ltr_state.hpp>

namespace velko::media::qurel_video {

bool LtrState::mark(std::uint64_t seq, bool keyframe, bool force) {
  if (!force) {
    const std::uint64_t count = frames_since_mark_ + 1;
    if (!keyframe && count < interval_) {
      frames_since_mark_ = count;
      return false;
    }
    frames_since_mark_ = 0;
  }
  last_marked_ = seq;
  return true;
}

bool LtrState::acknowledge(std::uint64_t seq) {
  std::uint64_t stored = acked_seq.load(std::memory_order_relaxed);
  while (seq > stored) {
    if (acked_seq.compare_exchange_weak(stored, seq, std::memory_order_relaxed)) {
      recovery_pending.store(true, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

}  // namespace velko::media::qurel_video
