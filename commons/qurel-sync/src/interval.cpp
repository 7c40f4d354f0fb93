#include <qurel/sync/interval.hpp>

#include <qurel/result/assert.hpp>

namespace qurel::sync {

using Clock = std::chrono::steady_clock;

Clock::time_point next_deadline(Clock::time_point start, Clock::duration period, Clock::time_point last,
                                Clock::time_point now, MissedTick policy) {
  const Clock::time_point next = last + period;
  if (policy == MissedTick::burst || next > now) return next;
  // Skip: the first grid point after now.
  return start + ((now - start) / period + 1) * period;
}

Interval::Interval(asio::any_io_executor executor, Clock::duration period, MissedTick policy)
    : start_(Clock::now()), period_(period), policy_(policy), next_(start_), timer_(std::move(executor)) {
  QUREL_ASSERT(period > Clock::duration::zero(), "an interval's period is positive");
}

asio::awaitable<Clock::time_point> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  const Clock::time_point fired = next_;
  next_ = next_deadline(start_, period_, fired, Clock::now(), policy_);
  co_return fired;
}

}  // namespace qurel::sync
