#include "completions.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace qurel::bench {

namespace {

constexpr auto kSpin = std::chrono::microseconds(50);

bool reached(std::uint32_t count, std::uint32_t target) { return static_cast<std::int32_t>(count - target) >= 0; }

void pause() { __builtin_ia32_pause(); }

}  // namespace

void Completions::add(std::uint32_t n) {
  const std::uint32_t now = count_.fetch_add(n, std::memory_order_seq_cst) + n;
  // The waiter publishes its target before it counts itself a sleeper, so a sleeper seen here
  // has its target visible; an earlier raise that reached it was seen by the waiter's own check.
  if (sleepers_.load(std::memory_order_seq_cst) != 0 && reached(now, target_.load(std::memory_order_seq_cst))) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

bool Completions::wait_for(std::uint32_t target, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (int i = 0;; ++i) {
    if (reached(count_.load(std::memory_order_acquire), target)) return true;
    if (i % 64 == 63 && Clock::now() - start > kSpin) break;
    pause();
  }
  const Clock::time_point deadline = start + limit;
  target_.store(target, std::memory_order_seq_cst);
  for (;;) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = count_.load(std::memory_order_seq_cst);
    if (!reached(seen, target)) {
      const timespec slice{0, 10'000'000};  // re-checks the deadline every 10 ms
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAIT_PRIVATE, seen, &slice, nullptr, 0);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    if (reached(count_.load(std::memory_order_acquire), target)) return true;
    if (Clock::now() > deadline) return false;
  }
}

}  // namespace qurel::bench
