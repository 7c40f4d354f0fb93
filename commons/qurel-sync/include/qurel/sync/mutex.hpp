// Mutex<T> (and CheckedMutex<T>, below): a value behind a poison-aware mutex. A class owns its
// Mutex<T> privately and exposes operations, never the guard. The lock is poisoned when a thread
// fails (an exception escapes the guard's scope) while holding it; taking a poisoned lock is a
// broken invariant and stops the process, except through try_lock_checked() where a caller must
// survive it. Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/sync/poison_guard.hpp>
#include <qurel/sync/thread_annotations.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace qurel::sync {

namespace detail {

// What Mutex and CheckedMutex share: the lock, the value and the poisoning, taken through
// take() with the guard type `GuardT`.
template <class T, class GuardT>
class MutexBase {
 public:
  using Guard = GuardT;

  template <class... Args>
  explicit MutexBase(Args&&... args) : value_(std::forward<Args>(args)...) {}
  MutexBase(const MutexBase&) = delete;
  MutexBase& operator=(const MutexBase&) = delete;

  // Locks only if no other thread holds the lock: the guard, or nothing at once. A poisoned
  // lock stops the process with `invariant`, as lock() does.
  std::optional<Guard> try_lock(std::string_view invariant = kPoisonedLockInvariant) {
    if (!mutex_.try_lock()) {
      return std::nullopt;
    }
    return check_not_poisoned(Guard(mutex_, value_, poisoned_), poisoned_, invariant);
  }

  // Locks, reporting a poisoned lock as the error PoisonError (the lock is then released).
  QResult<Guard> try_lock_checked() {
    mutex_.lock();
    return checked(Guard(mutex_, value_, poisoned_), poisoned_);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 protected:
  Guard take(std::string_view invariant) {
    mutex_.lock();
    return check_not_poisoned(Guard(mutex_, value_, poisoned_), poisoned_, invariant);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  // Guarded by mutex_.
  T value_;
};

}  // namespace detail

template <class T>
class QUREL_CAPABILITY("mutex") Mutex : public detail::MutexBase<T, PoisonGuard<std::mutex, T, false>> {
 public:
  using detail::MutexBase<T, PoisonGuard<std::mutex, T, false>>::MutexBase;
  using Guard = PoisonGuard<std::mutex, T, false>;

  // Locks; stops the process with `invariant` when the lock is poisoned.
  Guard lock(std::string_view invariant = kPoisonedLockInvariant) { return this->take(invariant); }
};

// CheckedMutex<T>: a Mutex<T> whose lock() the lock analysis follows: a member may declare
// its order against other locks (QUREL_ACQUIRED_BEFORE) and a function may require it held.
// try_lock() and try_lock_checked() are not followed.
template <class T>
class QUREL_CAPABILITY("mutex") CheckedMutex
    : public detail::MutexBase<T, ScopedPoisonGuard<std::mutex, T, false>> {
 public:
  using detail::MutexBase<T, ScopedPoisonGuard<std::mutex, T, false>>::MutexBase;
  using Guard = ScopedPoisonGuard<std::mutex, T, false>;

  // Locks; stops the process with `invariant` when the lock is poisoned.
  Guard lock(std::string_view invariant = kPoisonedLockInvariant) QUREL_ACQUIRE() { return this->take(invariant); }
};

}  // namespace qurel::sync
