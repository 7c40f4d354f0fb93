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
    const std::uint32_t before = count_.fetch_add(n);
    const std::uint32_t goal = goal_.load();
    if (static_cast<std::int32_t>(goal - before) > 0 && static_cast<std::int32_t>(before + n - goal) >= 0) {
      reached_.add();
    }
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
  Completions reached_;
};

}  // namespace qurel::bench
