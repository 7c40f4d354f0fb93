// Arrivals: a count of what arrives that wakes the benchmark's thread once the count reaches
// the goal it set. Used by every benchmark that counts messages at a far end.
// Thread safety: any number of threads add; one thread sets goals and waits.
#pragma once

#include "completions.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qurel::bench {

using Clock = std::chrono::steady_clock;

// Counts what arrives and wakes the benchmark's thread once the count reaches the goal it set
// (a wake per message would cost the receiving thread a system call each time the waiter
// sleeps, and the anchors do not pay it either).
class Arrivals {
 public:
  // Before the messages it waits for are sent.
  void expect(std::uint32_t goal) { goal_.store(goal); }
  void add(std::uint32_t n = 1) {
    const std::uint32_t goal = goal_.load();
    // Stamped before the count moves, so that a waiter that sees the goal reached sees the
    // stamp too; only an add that may reach the goal reads the clock.
    if (static_cast<std::int32_t>(goal - count_.load()) <= static_cast<std::int32_t>(n)) {
      reached_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    const std::uint32_t before = count_.fetch_add(n);
    if (static_cast<std::int32_t>(goal - before) > 0 && static_cast<std::int32_t>(before + n - goal) >= 0) {
      reached_.add();
    }
  }
  // When the adding thread brought the count to the goal last reached (read after wait()
  // returned true): a round trip ends there, on the receiving thread, as the anchors' ends
  // where their reading thread has the echo; waking the benchmark's thread is not part of it.
  Clock::time_point reached_at() const {
    return Clock::time_point(Clock::duration(reached_at_.load(std::memory_order_relaxed)));
  }
  std::uint32_t count() const { return count_.load(); }
  // True once the count reached the goal set last; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // The wakes first: a goal reached after this look still ends the wait below at once.
      const std::uint32_t wakes = reached_.count();
      if (static_cast<std::int32_t>(count_.load() - goal_.load()) >= 0) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      (void)reached_.wait_for(wakes + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                             std::chrono::milliseconds(1));
    }
  }

 private:
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> goal_{0};
  // Written before the count moves and read after a wait saw the count: ordered by count_.
  std::atomic<Clock::rep> reached_at_{0};
  Completions reached_;
};

}  // namespace qurel::bench
