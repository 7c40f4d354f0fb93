// FakeExpirationClock: a wall clock for the certificate-expiry watcher that moves only when
// the watcher sleeps on it, recording each sleep; or, from blocking(), a sleeper that waits
// until its task is cancelled and fulfils a promise when that sleep ends; or, from manual(), a
// clock that only the test moves, whose sleepers wait for it.
// Thread safety: the clock may be read and slept on from any thread; it must outlive the
// watchers using it.
#pragma once

#include <qurel/links/link_cert_expiration.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace qurel::link_test {

class FakeExpirationClock {
 public:
  using Instant = std::chrono::system_clock::time_point;

  explicit FakeExpirationClock(Instant start) : now_(start) {}

  // Each sleep ends at once and moves the clock by its duration.
  links::ExpirationClock clock() {
    return {.now = [this] { return now(); },
            .sleep = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
              {
                std::lock_guard lock(mutex_);
                sleeps_.push_back(d);
                now_ += std::chrono::duration_cast<Instant::duration>(d);
              }
              co_return;
            }};
  }

  // Each sleep lasts until its task is cancelled; `ended` is fulfilled when it ends.
  links::ExpirationClock blocking(std::shared_ptr<std::promise<void>> ended) {
    return {.now = [this] { return now(); },
            .sleep = [ended](std::chrono::nanoseconds) -> asio::awaitable<void> {
              struct Report {
                std::shared_ptr<std::promise<void>> p;
                ~Report() { p->set_value(); }
              } report{ended};
              asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
              co_await timer.async_wait(asio::use_awaitable);
            }};
  }

  // Each sleep lasts until advance() moved the clock to its end (looked at every millisecond of
  // real time), or until its task is cancelled.
  links::ExpirationClock manual() {
    return {.now = [this] { return now(); },
            .sleep = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
              Instant end;
              {
                std::lock_guard lock(mutex_);
                sleeps_.push_back(d);
                end = now_ + std::chrono::duration_cast<Instant::duration>(d);
              }
              slept_.notify_all();
              asio::steady_timer timer(co_await asio::this_coro::executor);
              while (now() < end) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
              }
            }};
  }
  void advance(Instant::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

  Instant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Waits until the latest sleep begun on a manual() clock is one of `d`; false after `limit`.
  bool await_sleep_of(std::chrono::nanoseconds d, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return slept_.wait_for(lock, limit, [&] { return !sleeps_.empty() && sleeps_.back() == d; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable slept_;
  Instant now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace qurel::link_test
