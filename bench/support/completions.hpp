// Completions: a count of finished events that one thread raises and another waits for. Neither
// side makes a system call while the waiter is still spinning (the first 50 µs): a waiter sleeps
// only after the spin, and a raise wakes it (futex) only when that raise brings the count to the
// target the waiter sleeps for, so a round of N events costs at most one wake, not N. The
// benchmarks wait with it per message, where a promise would cost a futex each time.
// Thread safety: any number of raisers; one waiter at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qurel::bench {

class Completions {
 public:
  void add(std::uint32_t n = 1);
  std::uint32_t count() const { return count_.load(std::memory_order_acquire); }
  // True once count() reached `target` (counted modulo 2^32); false when `limit` passed first.
  bool wait_for(std::uint32_t target, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> target_{0};  // what the sleeping waiter waits for
};

}  // namespace qurel::bench
