#include <qurel/task/deadline_driver.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

namespace qurel::task {

bool DeadlineWake::wake_for(Clock::time_point at) {
  if (!running_) {
    running_ = true;
    wakes_at_ = Clock::time_point::min();
    return true;
  }
  if (at >= wakes_at_) return false;
  wakes_at_ = at;
  // Moved on the timer's own executor: whether the driver sleeps already or is about to, it
  // wakes by then. Before the driver's first turn there is no timer yet, and the turn looks
  // at the queue anyway.
  if (executor_) {
    asio::post(*executor_, [weak = timer_, at] {
      const std::shared_ptr<asio::steady_timer> timer = weak.lock();
      if (timer && at < timer->expiry()) timer->expires_at(at);
    });
  }
  return false;
}

void DeadlineTimer::sleep_until(DeadlineWake& wake, Clock::time_point at) {
  wake.wakes_at_ = at;
  wake.executor_ = executor_;
  wake.timer_ = timer_;
  timer_->expires_at(at);
}

asio::awaitable<void> sleep_until_expiry(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qurel::task
