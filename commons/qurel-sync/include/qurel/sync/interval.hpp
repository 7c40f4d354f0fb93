// Interval: periodic ticks for a coroutine. The first tick is at once, the next ones every
// `period` after it. When the caller comes back late, the MissedTick policy decides what
// happens to the ticks it missed: `burst` fires each of them back to back, `skip` fires one
// and puts the next tick on the period grid counted from the start.
// The schedule is the plain function next_deadline(), which takes the instants it needs, so
// that it is tested with made-up instants; Interval drives it with a steady timer.
// Thread safety: one Interval is used by one coroutine at a time.
#pragma once

#include <qurel/asio/asio.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>

namespace qurel::sync {

enum class MissedTick : std::uint8_t { burst, skip };

// The deadline of the tick after the one scheduled at `last`, seen at `now`, for ticks every
// `period` (positive) from `start`.
std::chrono::steady_clock::time_point next_deadline(std::chrono::steady_clock::time_point start,
                                                    std::chrono::steady_clock::duration period,
                                                    std::chrono::steady_clock::time_point last,
                                                    std::chrono::steady_clock::time_point now, MissedTick policy);

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // Ticks every `period` (positive) from now, on `executor`'s timer.
  Interval(asio::any_io_executor executor, Clock::duration period, MissedTick policy = MissedTick::burst);

  // Waits for the next tick and gives its scheduled instant. Cancellation: throws
  // operation_aborted and the tick is still due for the next call.
  asio::awaitable<Clock::time_point> tick();

  Clock::duration period() const { return period_; }

 private:
  const Clock::time_point start_;
  const Clock::duration period_;
  const MissedTick policy_;
  Clock::time_point next_;
  asio::steady_timer timer_;
};

}  // namespace qurel::sync
