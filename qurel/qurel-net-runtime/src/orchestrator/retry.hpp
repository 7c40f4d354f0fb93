// The retry arithmetic shared by the listeners and the connectors, and the waits built on it.
//  - ConnectionRetryState: one endpoint's retry bookkeeping; next_wait() gives the wait to
//    apply after a failure and moves on to the following one (pure: no clock).
//  - signed_ms_duration: a configured signed millisecond count as a wait (negative: none ends).
//  - sleep_for: a wait that the runtime's token, when given, ends early.
// Thread safety: values; the waits are awaited by one coroutine each.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/config/connection_retry.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qurel::task {
class CancellationToken;
}  // namespace qurel::task

namespace qurel::net::runtime {

// A wait that never ends by itself (only cancellation ends it).
inline constexpr std::chrono::nanoseconds kUnboundedWait = std::chrono::nanoseconds::max();

// Negative: unbounded; otherwise that many milliseconds, saturating at kUnboundedWait.
std::chrono::nanoseconds signed_ms_duration(std::int64_t ms);

// The time left until now + `wait`, or kUnboundedWait when that sum lies beyond the clock's
// range, so that a timer is never set past its far future.
std::chrono::nanoseconds saturated(std::chrono::nanoseconds wait);

class ConnectionRetryState {
 public:
  explicit ConnectionRetryState(const config::ConnectionRetryConf& conf) : delay_ms_(conf.period_init_ms), conf_(conf) {}

  // The wait after the failure that just happened: unbounded for a negative period_init_ms,
  // zero for zero, else delay_ms taken as unsigned (a negative delay reached through the
  // factor is thus unbounded too). Then delay_ms moves on by the configured factor and cap.
  std::chrono::nanoseconds next_wait();
  // The wait next_wait() would give, without moving on.
  std::chrono::nanoseconds current_wait() const;

  std::int64_t delay_ms() const { return delay_ms_; }
  const config::ConnectionRetryConf& conf() const { return conf_; }

 private:
  std::int64_t delay_ms_;
  config::ConnectionRetryConf conf_;
};

// Waits `wait` (kUnboundedWait: until cancelled). With a token: true when the wait elapsed,
// false as soon as the token is cancelled. Cancellation of the awaiting coroutine: throws
// operation_aborted.
asio::awaitable<bool> sleep_for(std::chrono::nanoseconds wait, const std::optional<task::CancellationToken>& token);

}  // namespace qurel::net::runtime
