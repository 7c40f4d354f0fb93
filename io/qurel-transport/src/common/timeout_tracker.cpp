#include <qurel/transport/internal/common/timeout_tracker.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/event.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace qurel::transport {

TimeoutRule::time_point TimeoutRule::next_deadline() const {
  if (timeout_ > time_point::max() - base_) return time_point::max();
  return base_ + timeout_;
}

bool TimeoutRule::on_deadline(time_point now) {
  if (last_ <= base_) {
    base_ = now;
    return true;
  }
  base_ = last_;
  return false;
}

namespace {

asio::awaitable<void> steady_sleep_until(TimeoutRule::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TimerClock TimerClock::steady() {
  return {.now = [] { return std::chrono::steady_clock::now(); },
          .sleep_until = [](time_point deadline) { return steady_sleep_until(deadline); }};
}

struct TimeoutTracker::Inner {
  Inner(std::chrono::nanoseconds timeout, TimerClock clock)
      : timeout(timeout), clock(std::move(clock)), rule(timeout, this->clock.now()) {
    auto [n, w] = sync::event::make();
    notifier.emplace(std::move(n));
    waiter.emplace(std::move(w));
  }

  const std::chrono::nanoseconds timeout;
  const TimerClock clock;
  // reset() writes the last activity, the timer task reads it.
  sync::RawMutex mutex;
  TimeoutRule rule QUREL_GUARDED_BY(mutex);
  // The expired flag: a permit that collapses expiries nobody consumed.
  std::optional<sync::event::Notifier> notifier;
  std::optional<sync::event::Waiter> waiter;
  // Set once, right after the task is spawned.
  runtime::TaskHandle<void> task;
};

namespace {

// The timer task. It holds the tracker weakly, so it never keeps it alive, and its own copy
// of the clock, which it uses while the tracker may be gone.
asio::awaitable<void> run_timer(std::weak_ptr<TimeoutTracker::Inner> weak, TimerClock clock,
                                TimeoutRule::time_point first) {
  TimeoutRule::time_point deadline = first;
  for (;;) {
    co_await clock.sleep_until(deadline);
    auto inner = weak.lock();
    if (!inner) co_return;
    bool expired = false;
    {
      sync::MutexLock lock(inner->mutex);
      expired = inner->rule.on_deadline(clock.now());
      deadline = inner->rule.next_deadline();
    }
    if (expired) (void)inner->notifier->notify();
  }
}

}  // namespace

namespace {

// The tracker's state, its timer task started where `where` (a pool or a placement) says.
template <class Where>
std::shared_ptr<TimeoutTracker::Inner> start_tracker(const Where& where, std::chrono::nanoseconds timeout,
                                                     TimerClock clock) {
  auto inner = std::make_shared<TimeoutTracker::Inner>(timeout, std::move(clock));
  // A zero timeout has always expired: no timer would ever wait.
  if (timeout > std::chrono::nanoseconds::zero()) {
    TimeoutRule::time_point first;
    {
      sync::MutexLock lock(inner->mutex);
      first = inner->rule.next_deadline();
    }
    inner->task = runtime::spawn(where, run_timer(inner, inner->clock, first));
  }
  return inner;
}

}  // namespace

TimeoutTracker TimeoutTracker::create(runtime::QRuntime pool, std::chrono::nanoseconds timeout, TimerClock clock) {
  return TimeoutTracker(start_tracker(pool, timeout, std::move(clock)));
}

TimeoutTracker TimeoutTracker::create(const runtime::LoopPlacement& placement, std::chrono::nanoseconds timeout,
                                      TimerClock clock) {
  return TimeoutTracker(start_tracker(placement, timeout, std::move(clock)));
}

TimeoutTracker::~TimeoutTracker() {
  if (inner_ && inner_->task) inner_->task.abort();
}

void TimeoutTracker::reset() const {
  sync::MutexLock lock(inner_->mutex);
  inner_->rule.reset(inner_->clock.now());
}

asio::awaitable<void> TimeoutTracker::expired() const {
  const bool expired = co_await wait_expired();
  if (!expired) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> TimeoutTracker::wait_expired() const {
  if (inner_->timeout <= std::chrono::nanoseconds::zero()) co_return true;
  const std::optional<QResult<void>> waited = co_await inner_->waiter->wait_async_or_cancelled();
  co_return waited.has_value();
}

std::chrono::nanoseconds TimeoutTracker::timeout() const { return inner_->timeout; }

asio::awaitable<QResult<void>> TimeoutTracker::run_within(asio::awaitable<QResult<void>> reads,
                                                          std::string_view what) const {
  const std::string text(what);
  auto executor = co_await asio::this_coro::executor;
  auto [order, read_failure, result, expiry_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(reads), asio::deferred),
                                                       asio::co_spawn(executor, expired(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (read_failure) std::rethrow_exception(read_failure);
    co_return std::move(result);
  }
  if (expiry_failure) std::rethrow_exception(expiry_failure);
  co_return std::unexpected(QERR("{}: expired after {} milliseconds", text,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout()).count()));
}

}  // namespace qurel::transport
