#include "orchestrator/retry.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/race.hpp>

#include <boost/asio/steady_timer.hpp>

#include <limits>

namespace qurel::net::runtime {

namespace {

// `ms` milliseconds as nanoseconds, saturating at kUnboundedWait.
std::chrono::nanoseconds unsigned_ms(std::uint64_t ms) {
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(kUnboundedWait.count()) / 1'000'000;
  if (ms > kLargest) return kUnboundedWait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

std::chrono::nanoseconds signed_ms_duration(std::int64_t ms) {
  if (ms < 0) return kUnboundedWait;
  return unsigned_ms(static_cast<std::uint64_t>(ms));
}

std::chrono::nanoseconds saturated(std::chrono::nanoseconds wait) {
  using Clock = asio::steady_timer::clock_type;
  if (wait >= kUnboundedWait) return kUnboundedWait;
  const Clock::duration room = Clock::time_point::max() - Clock::now();
  if (wait >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return kUnboundedWait;
  return wait;
}

std::chrono::nanoseconds ConnectionRetryState::current_wait() const {
  if (conf_.period_init_ms < 0) return kUnboundedWait;
  if (conf_.period_init_ms == 0) return std::chrono::nanoseconds::zero();
  return unsigned_ms(static_cast<std::uint64_t>(delay_ms_));
}

std::chrono::nanoseconds ConnectionRetryState::next_wait() {
  const std::chrono::nanoseconds wait = current_wait();
  delay_ms_ = conf_.next_period_ms(delay_ms_);
  return wait;
}

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds wait, const std::optional<task::CancellationToken>& token) {
  const std::chrono::nanoseconds limit = saturated(wait);
  if (token) {
    // The token's wait under the limit: a value means the token won.
    const std::optional<std::monostate> cancelled = co_await task::within(
        [](task::CancellationToken t) -> asio::awaitable<std::monostate> {
          co_await t.cancelled();
          co_return std::monostate{};
        }(*token),
        limit);
    co_return !cancelled.has_value();
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (limit == kUnboundedWait) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_after(limit);
  }
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

}  // namespace qurel::net::runtime
