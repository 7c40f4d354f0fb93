// Completions: a count of finished events that one thread raises and another waits for. Neither
// side makes a system call while the waiter is still spinning (the first 50 µs): a raise only
// wakes a waiter that went to sleep on the count (futex), and a waiter sleeps only after the
// spin. The benchmarks wait with it per message, where a promise would cost a futex each time.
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
};

}  // namespace qurel::bench
