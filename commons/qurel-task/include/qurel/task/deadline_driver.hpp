// The task that serves a DeadlineQueue: one driver per queue sleeps until the earliest
// deadline, fires what is due with no lock held, and ends when the queue runs dry (the next
// deadline starts another).
//  - DeadlineWake: the driver's state, kept beside its queue under the owner's lock. wake_for()
//    after each add says whether a driver must be started, and moves the running driver's
//    timer only when the new deadline comes before the time it looks next, so that a request
//    with the usual timeout costs no thread wake-up.
//  - DeadlineTimer: the driver's timer, handed to each turn.
//  - drive_deadlines(turn, sleep): the driver. Each turn calls `turn(timer)`, which takes the
//    owner's lock, takes what is due (timer.take_due), and returns a callable that fires it;
//    the driver calls that with no lock held and drops it, then sleeps through `sleep(timer)`
//    (until the expiry, or earlier when an earlier deadline moves it), or ends when the turn
//    stopped the wake.
// Thread safety: DeadlineWake and DeadlineTimer under the owner's lock; the timer is moved only
// on its own executor.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/task/deadline_queue.hpp>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qurel::task {

class DeadlineWake {
 public:
  using Clock = std::chrono::steady_clock;

  // After a deadline `at` was queued: true when no driver runs, and the caller starts one (it
  // counts as running from now); otherwise the running driver wakes by `at`.
  bool wake_for(Clock::time_point at);
  // The driver ends: the next deadline starts another.
  void stop() { running_ = false; }
  bool running() const { return running_; }

 private:
  friend class DeadlineTimer;

  bool running_ = false;
  // When the running driver looks at the queue next: the time it sleeps until, or the least
  // time before it first looks.
  Clock::time_point wakes_at_;
  std::optional<asio::any_io_executor> executor_;
  std::weak_ptr<asio::steady_timer> timer_;
};

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineTimer(asio::any_io_executor executor)
      : executor_(executor), timer_(std::make_shared<asio::steady_timer>(std::move(executor))) {}

  // Takes what `queue` has due at `now` (the entries `pending` keeps), and sets the driver to
  // sleep until the next deadline, or to look again at once when the queue is empty but some
  // were due. None when nothing was due and nothing is left: the wake is stopped and the
  // driver ends after this turn.
  template <class Key, class Pending>
  std::optional<std::vector<typename DeadlineQueue<Key>::Entry>> take_due(DeadlineWake& wake, DeadlineQueue<Key>& queue,
                                                                          Clock::time_point now, Pending&& pending) {
    std::vector<typename DeadlineQueue<Key>::Entry> due = queue.take_due(now, pending);
    if (queue.empty() && due.empty()) {
      stop(wake);
      return std::nullopt;
    }
    sleep_until(wake, queue.next_deadline().value_or(now));
    return due;
  }
  // The driver ends after this turn.
  void stop(DeadlineWake& wake) {
    wake.stop();
    armed_ = false;
  }

  asio::steady_timer& timer() { return *timer_; }

 private:
  template <class Turn, class Sleep>
  friend asio::awaitable<void> drive_deadlines(Turn turn, Sleep sleep);

  void sleep_until(DeadlineWake& wake, Clock::time_point at);

  asio::any_io_executor executor_;
  std::shared_ptr<asio::steady_timer> timer_;
  bool armed_ = false;
};

// Waits until the timer's expiry, or until the expiry is moved (no error either way).
asio::awaitable<void> sleep_until_expiry(asio::steady_timer& timer);

template <class Turn, class Sleep>
asio::awaitable<void> drive_deadlines(Turn turn, Sleep sleep) {
  DeadlineTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.armed_ = true;
    {
      // Dropped before the sleep: what it fired must not be held while the driver waits.
      auto fire = turn(timer);
      fire();
    }
    if (!timer.armed_) co_return;
    co_await sleep(timer.timer());
  }
}

}  // namespace qurel::task
