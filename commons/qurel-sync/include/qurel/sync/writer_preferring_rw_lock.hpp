// WriterPreferringRwLock<T>: a value behind a poison-aware reader-writer lock that lets a
// waiting writer in before any new reader. glibc's std::shared_mutex prefers readers, so a
// steady stream of readers (a busy data path) would keep a writer out for ever; this lock is a
// pthread rwlock of the kind PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP instead.
// Guards, ownership and poisoning as RwLock<T>: a thread failing while it holds the lock poisons
// it, and taking a poisoned lock stops the process, except through the *_checked() forms.
// Not recursive, for reading either: a thread that takes the read lock it already holds
// deadlocks as soon as a writer waits. Debug builds stop the process on any second take of one
// lock by one thread (read or write), so the mistake shows in tests and not only under load.
// Thread safety: every member may be called from any thread; a guard is released on the
// thread that took it (never hold one across co_await).
// For the lock analysis a lock is a capability and its guards are scoped capabilities: a member
// may declare its order against another lock (QUREL_ACQUIRED_BEFORE), and a function may
// require it held. The optional and checked forms are not followed by the analysis.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/sync/poison_guard.hpp>
#include <qurel/sync/thread_annotations.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qurel::sync {

// The raw writer-preferring lock: Lockable and SharedLockable.
class PthreadRwLock {
 public:
  PthreadRwLock();
  ~PthreadRwLock();
  PthreadRwLock(const PthreadRwLock&) = delete;
  PthreadRwLock& operator=(const PthreadRwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // Shared access only when no writer holds the lock or waits for it.
  bool try_lock_shared();

 private:
  pthread_rwlock_t rwlock_;
};

template <class T>
class QUREL_CAPABILITY("mutex") WriterPreferringRwLock {
 public:
  using ReadGuard = ScopedPoisonGuard<PthreadRwLock, const T, true>;
  using WriteGuard = ScopedPoisonGuard<PthreadRwLock, T, false>;

  template <class... Args>
  explicit WriterPreferringRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
  WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

  // Shared access; stops the process with `invariant` when the lock is poisoned.
  ReadGuard read(std::string_view invariant = kPoisonedLockInvariant) QUREL_ACQUIRE_SHARED() {
    lock_.lock_shared();
    return check_not_poisoned(ReadGuard(lock_, value_, poisoned_), poisoned_, invariant);
  }

  // Exclusive access; stops the process with `invariant` when the lock is poisoned.
  WriteGuard write(std::string_view invariant = kPoisonedLockInvariant) QUREL_ACQUIRE() {
    lock_.lock();
    bump_generation();
    return check_not_poisoned(WriteGuard(lock_, value_, poisoned_), poisoned_, invariant);
  }

  // Shared access at once, or nothing when a writer holds the lock or waits for it.
  std::optional<ReadGuard> try_read(std::string_view invariant = kPoisonedLockInvariant) {
    if (!lock_.try_lock_shared()) {
      return std::nullopt;
    }
    return check_not_poisoned(ReadGuard(lock_, value_, poisoned_), poisoned_, invariant);
  }

  // As read() and write(), reporting a poisoned lock as the error PoisonError.
  QResult<ReadGuard> try_read_checked() {
    lock_.lock_shared();
    return checked(ReadGuard(lock_, value_, poisoned_), poisoned_);
  }
  QResult<WriteGuard> try_write_checked() {
    lock_.lock();
    bump_generation();
    return checked(WriteGuard(lock_, value_, poisoned_), poisoned_);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // The number of exclusive takes so far (64 bits: it never wraps in practice).
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  // Release: a reader that sees the new number and then takes the read lock is ordered after
  // this take of the write lock, so it waits for its release.
  void bump_generation() { generation_.fetch_add(1, std::memory_order_release); }

  PthreadRwLock lock_;
  std::atomic<bool> poisoned_{false};
  std::atomic<std::uint64_t> generation_{0};
  // Guarded by lock_.
  T value_;
};

}  // namespace qurel::sync
