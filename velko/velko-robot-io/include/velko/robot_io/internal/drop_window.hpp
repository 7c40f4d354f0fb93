// DropWindow: a count of dropped messages reported at most once per period. A report is due
// only when a drop arrives at least `period` after the window started; it counts every drop
// since the previous report, that one included, and restarts the window. Nothing drives it
// but the drops, so a burst followed by silence is reported with the next drop.
// Thread safety: a value of one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velko::robot_io::detail {

class DropWindow {
 public:
  using Clock = std::chrono::steady_clock;

  DropWindow(Clock::duration period, Clock::time_point start) : period_(period), started_(start) {}

  // Counts one drop at `now`; the count to report when one is due.
  std::optional<std::uint64_t> on_drop(Clock::time_point now) {
    ++count_;
    if (now - started_ < period_) return std::nullopt;
    const std::uint64_t due = count_;
    count_ = 0;
    started_ = now;
    return due;
  }

 private:
  Clock::duration period_;
  Clock::time_point started_;
  std::uint64_t count_ = 0;
};

}  // namespace velko::robot_io::detail
