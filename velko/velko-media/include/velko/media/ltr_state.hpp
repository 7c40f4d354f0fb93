// LtrState: the long-term-reference state of a whole-frame video track. The frame step marks a
// frame as a long-term reference when asked, on every keyframe and every `interval` frames;
// the encoder-control task stores the operators' acknowledgements (`acked_seq`, raised only)
// and flags a newer one (`recovery_pending`), after which the worker forces a keyframe.
// Thread safety: acked_seq and recovery_pending are atomics shared with the worker and the
// encoder-control task; mark() is the frame step's alone.
#pragma once

#include <atomic>
#include <cstdint>

namespace velko::media::qurel_video {

class LtrState {
 public:
  explicit LtrState(std::uint64_t interval) : interval_(interval) {}

  // Whether frame `seq` is marked: when `force`d; else on a keyframe or once `interval` frames
  // passed since the last mark (the counter restarts at a mark).
  bool mark(std::uint64_t seq, bool keyframe, bool force);
  // An operator acknowledged `seq`: stored and flagged when above the stored one.
  bool acknowledge(std::uint64_t seq);

  std::uint64_t last_marked() const { return last_marked_; }

  std::atomic<std::uint64_t> acked_seq{0};
  std::atomic<bool> recovery_pending{false};

 private:
  const std::uint64_t interval_;
  // The frame step's.
  std::uint64_t last_marked_ = 0;
  std::uint64_t frames_since_mark_ = 0;
};

}  // namespace velko::media::qurel_video
