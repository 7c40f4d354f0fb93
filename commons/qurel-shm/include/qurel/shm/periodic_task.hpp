// PeriodicTask: an OS thread that runs a body once per period at raised scheduling priority
// (SCHED_FIFO at its lowest priority, else the highest value from 98 down that its current
// policy accepts, with a warning) and can be woken early through its Waker, which then runs
// the wake-up work. Logs "{name:?}: timer overrun" at error level when a run takes the whole
// period. Dropping the task stops its thread and joins it, waiting at most two periods.
// Thread safety: wake() from any thread; the body and the wake-up work run on the thread.
#pragma once

#include <qurel/sync/raw_mutex.hpp>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qurel::shm {

// The wake-up channel of a periodic thread: wakes are counted, and one pending wake-up is
// kept until the thread takes it.
class Waker {
 public:
  void wake();
  // Wake-ups sent so far (stops excluded).
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  friend class PeriodicTask;
  enum class Outcome { woken, timeout, stopped };
  Outcome wait_until(std::chrono::steady_clock::time_point deadline);
  void stop();
  bool stopped() const;

  mutable sync::RawMutex mutex_;
  std::condition_variable cv_;
  bool pending_ QUREL_GUARDED_BY(mutex_) = false;
  bool stopped_ QUREL_GUARDED_BY(mutex_) = false;
  std::atomic<std::uint64_t> wakeups_{0};
};

class PeriodicTask {
 public:
  // Starts the thread named `name` (the OS name is cut to Linux's 15 characters).
  PeriodicTask(std::string name, std::chrono::nanoseconds period, std::function<void()> body,
               std::function<void()> wake_work);
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask();

  // Shared with senders that wake the thread; lives as long as any holder.
  const std::shared_ptr<Waker>& waker() const { return waker_; }
  // Completed runs of the body (wake-up work excluded).
  std::uint64_t runs() const;

 private:
  struct Shared;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Test seam: replaces pthread_setschedparam for the periodic threads (nullptr restores it).
// Lets tests refuse real-time scheduling where the process has the right. Not for production.
using SetSchedParamFn = int (*)(pthread_t thread, int policy, const sched_param* param);
void set_schedparam_for_tests(SetSchedParamFn fn);

}  // namespace qurel::shm
