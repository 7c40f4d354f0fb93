// Inactivity timers of one direction of a link: the keep-alive interval of its writer, the
// lease of its reader. TimeoutRule is the rule, on a time the caller gives: a timeout expires
// once a whole timeout passed without a reset, then counts again from that moment; a reset
// just before the deadline moves the next check to reset + timeout. TimeoutTracker drives it
// with a timer task on a runtime pool and signals expiries to one waiting loop; expiries
// nobody consumed in between collapse into one. A timeout of 0 has expired at any time.
// Copies of a tracker share it; dropping any copy stops its timer task. The tracker reads the
// time and waits through a TimerClock: the steady clock in the product, a fake one in tests.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/result/result.hpp>
#include <qurel/runtime/loop_placement.hpp>
#include <qurel/runtime/q_runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace qurel::transport {

class TimeoutRule {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Counting starts at `now`, which also counts as the last activity.
  TimeoutRule(std::chrono::nanoseconds timeout, time_point now) : timeout_(timeout), base_(now), last_(now) {}

  void reset(time_point now) { last_ = now; }
  // When to look next.
  time_point next_deadline() const;
  // Looks at `now` (at or after next_deadline()): true when a whole timeout passed without a
  // reset (counting then starts again at `now`); false otherwise (counting starts again at
  // the last reset).
  bool on_deadline(time_point now);

 private:
  std::chrono::nanoseconds timeout_;
  time_point base_;
  time_point last_;
};

// Where a tracker reads the time and how its timer task waits for a deadline.
struct TimerClock {
  using time_point = TimeoutRule::time_point;

  std::function<time_point()> now;
  // Completes at `deadline` or later (at once when it has passed). Cancellation: safe, throws
  // operation_aborted as Asio's own waits do.
  std::function<asio::awaitable<void>(time_point deadline)> sleep_until;

  static TimerClock steady();
};

class TimeoutTracker {
 public:
  // Starts the timer task on `pool`.
  static TimeoutTracker create(runtime::QRuntime pool, std::chrono::nanoseconds timeout,
                               TimerClock clock = TimerClock::steady());
  // Starts the timer task on the worker `placement` holds, beside the loop it watches.
  static TimeoutTracker create(const runtime::LoopPlacement& placement, std::chrono::nanoseconds timeout,
                               TimerClock clock = TimerClock::steady());

  TimeoutTracker(const TimeoutTracker&) = default;
  TimeoutTracker& operator=(const TimeoutTracker&) = delete;
  TimeoutTracker(TimeoutTracker&&) noexcept = default;
  TimeoutTracker& operator=(TimeoutTracker&&) = delete;
  // Stops the timer task (for every copy).
  ~TimeoutTracker();

  // Records activity now. Cheap: once per batch.
  void reset() const;
  // Completes at the next expiry (at once when one is pending, which it consumes).
  // Cancellation: safe, a pending expiry stays for the next wait.
  asio::awaitable<void> expired() const;
  // As expired(), but answers instead of throwing: true at the expiry, false when the awaiting
  // coroutine was cancelled while parked (a wait raced against others on a hot path).
  asio::awaitable<bool> wait_expired() const;

  std::chrono::nanoseconds timeout() const;

  // Runs `reads` (which reset this tracker) until they end, or until an expiry comes first:
  // then "{what}: expired after {timeout} milliseconds". One race for the reads' whole life,
  // so a read stays pending between messages.
  asio::awaitable<QResult<void>> run_within(asio::awaitable<QResult<void>> reads, std::string_view what) const;

  // The shared state, defined with the timer task.
  struct Inner;

 private:
  explicit TimeoutTracker(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace qurel::transport
