// How long one push may wait for a free batch. A droppable message waits `wait_time` (wait
// before drop) and, when it is cut into fragments, may push its deadline later by at most
// `max_wait_time` in all, the step doubling after each fragment; a message that must not be
// dropped waits `wait_time` (wait before close) and never more. The deadline is computed at
// the first wait, from the pipeline's clock; the largest duration means no deadline.
// Thread safety: a plain value, one per push.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qurel::transport {

struct WaitTime {
  std::chrono::nanoseconds wait_time{0};
  std::optional<std::chrono::nanoseconds> max_wait_time;

  friend bool operator==(const WaitTime&, const WaitTime&) = default;
};

// "WaitTime { wait_time: 1000000ns, max_wait_time: Some(50000000ns) }".
std::string to_string(const WaitTime& wait);

class Deadline {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  enum class State { NotComputed, NoWait, Unbounded, At };

  explicit Deadline(WaitTime wait) : wait_(wait) {}

  // Computes the deadline from `now` unless it was computed already: no waiting for a zero
  // wait time, none when now + wait cannot be represented, else that instant.
  State compute(time_point now);
  // After a fragment left: doubles the step and moves an instant deadline later within
  // what is left of max_wait_time (computing it first when needed).
  void advance(time_point now);

  State state() const { return state_; }
  // Valid in state At.
  time_point instant() const { return instant_; }
  const WaitTime& wait_time() const { return wait_; }

 private:
  WaitTime wait_;
  State state_ = State::NotComputed;
  time_point instant_{};
};

}  // namespace qurel::transport
