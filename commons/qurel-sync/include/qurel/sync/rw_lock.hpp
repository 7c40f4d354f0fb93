// RwLock<T>: a value behind a poison-aware reader-writer lock: many readers or one writer.
// Poisoning and ownership as Mutex<T>: a thread failing while it holds the lock, for reading
// or writing, poisons it; taking a poisoned lock stops the process, except through the
// try_*_checked() forms. Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/sync/poison_guard.hpp>
#include <qurel/sync/thread_annotations.hpp>

#include <atomic>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace qurel::sync {

template <class T>
class QUREL_CAPABILITY("mutex") RwLock {
 public:
  using ReadGuard = PoisonGuard<std::shared_mutex, const T, true>;
  using WriteGuard = PoisonGuard<std::shared_mutex, T, false>;

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access; stops the process with `invariant` when the lock is poisoned.
  ReadGuard read(std::string_view invariant = kPoisonedLockInvariant) {
    mutex_.lock_shared();
    return check_not_poisoned(ReadGuard(mutex_, value_, poisoned_), poisoned_, invariant);
  }

  // Exclusive access; stops the process with `invariant` when the lock is poisoned.
  WriteGuard write(std::string_view invariant = kPoisonedLockInvariant) {
    mutex_.lock();
    return check_not_poisoned(WriteGuard(mutex_, value_, poisoned_), poisoned_, invariant);
  }

  // As read() and write(), reporting a poisoned lock as the error PoisonError.
  QResult<ReadGuard> try_read_checked() {
    mutex_.lock_shared();
    return checked(ReadGuard(mutex_, value_, poisoned_), poisoned_);
  }
  QResult<WriteGuard> try_write_checked() {
    mutex_.lock();
    return checked(WriteGuard(mutex_, value_, poisoned_), poisoned_);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  // Guarded by mutex_.
  T value_;
};

}  // namespace qurel::sync
