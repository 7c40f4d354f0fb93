// Wakeups: the waiters an owner took out of its WaitQueues while holding its mutex, completed
// when the Wakeups object goes, after that mutex is released. Declare it before the lock, so
// that posting the resumptions does not lengthen the owner's critical section.
//   Wakeups wakeups;
//   sync::MutexLock lock(state.mutex);
//   ...
//   wakeups.take_one(state.waiters);
// Thread safety: one object belongs to one call; take_* run under the queue owner's mutex.
#pragma once

#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>

#include <vector>

namespace qurel::sync {

class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    if (first_) first_(boost::system::error_code());
    for (auto& more : more_) more(boost::system::error_code());
  }

  // Takes the longest-waiting waiter of `queue`, if any (a parked thread is woken at once).
  void take_one(WaitQueue& queue) {
    auto completion = queue.take_one();
    if (!completion) return;
    if (!first_) {
      first_ = std::move(completion);
    } else {
      more_.push_back(std::move(completion));
    }
  }

  void take_all(WaitQueue& queue) {
    while (!queue.empty()) take_one(queue);
  }

 private:
  // One waiter is the common case: no allocation for it.
  WaitQueue::Completion first_;
  std::vector<WaitQueue::Completion> more_;
};

}  // namespace qurel::sync
