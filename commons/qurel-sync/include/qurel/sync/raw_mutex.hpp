// RawMutex and RawSharedMutex: std::mutex and std::shared_mutex as capabilities clang's
// thread-safety analysis knows (thread_annotations.hpp), for state that cannot sit inside a
// Mutex<T>: several members under one lock, helpers that run with the lock held (*_locked,
// QUREL_REQUIRES), a lock that a condition variable waits on. Their guards: MutexLock holds
// the lock for its scope; UniqueMutexLock may unlock and lock again, and gives a condition
// variable its std::unique_lock; SharedMutexLock holds a RawSharedMutex for reading. Each
// guard is used by the thread that made it.
// A member they guard is declared QUREL_GUARDED_BY(mutex_).
// Thread safety: the mutexes may be used from any thread.
#pragma once

#include <qurel/sync/thread_annotations.hpp>

#include <mutex>
#include <shared_mutex>

namespace qurel::sync {

class QUREL_CAPABILITY("mutex") RawMutex {
 public:
  RawMutex() = default;
  RawMutex(const RawMutex&) = delete;
  RawMutex& operator=(const RawMutex&) = delete;

  void lock() QUREL_ACQUIRE() { mutex_.lock(); }
  void unlock() QUREL_RELEASE() { mutex_.unlock(); }
  bool try_lock() QUREL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the calling thread holds the lock, where it cannot see it taken:
  // a C library's callback that runs only inside a call made under it. Checks nothing at run
  // time.
  void assert_held() const QUREL_ASSERT_CAPABILITY(this) {}

 private:
  template <class Mutex>
  friend class UniqueMutexLock;
  using Native = std::mutex;
  std::mutex mutex_;
};

class QUREL_CAPABILITY("mutex") RawSharedMutex {
 public:
  RawSharedMutex() = default;
  RawSharedMutex(const RawSharedMutex&) = delete;
  RawSharedMutex& operator=(const RawSharedMutex&) = delete;

  void lock() QUREL_ACQUIRE() { mutex_.lock(); }
  void unlock() QUREL_RELEASE() { mutex_.unlock(); }
  void lock_shared() QUREL_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() QUREL_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  template <class Mutex>
  friend class UniqueMutexLock;
  using Native = std::shared_mutex;
  std::shared_mutex mutex_;
};

// Holds `mutex` (a RawMutex, or a RawSharedMutex exclusively) from construction to the end of
// its scope.
template <class Mutex>
class QUREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUREL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over `mutex`, which the caller holds (after a successful try_lock, say).
  MutexLock(Mutex& mutex, std::adopt_lock_t) QUREL_REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() QUREL_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a RawSharedMutex for reading from construction to the end of its scope.
class QUREL_SCOPED_CAPABILITY SharedMutexLock {
 public:
  explicit SharedMutexLock(RawSharedMutex& mutex) QUREL_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~SharedMutexLock() QUREL_RELEASE() { mutex_.unlock_shared(); }
  SharedMutexLock(const SharedMutexLock&) = delete;
  SharedMutexLock& operator=(const SharedMutexLock&) = delete;

 private:
  RawSharedMutex& mutex_;
};

// Holds a RawMutex (or a RawSharedMutex exclusively) like MutexLock, and may give it up and
// take it again within its scope.
template <class Mutex>
class QUREL_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) QUREL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueMutexLock() QUREL_RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() QUREL_ACQUIRE() { lock_.lock(); }
  void unlock() QUREL_RELEASE() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }

  // For a std::condition_variable's wait (a RawMutex's lock): it gives the mutex up while it
  // waits and holds it again when it returns, so the analysis may go on counting it held. A
  // predicate lambda is checked as a function of its own: declare it QUREL_REQUIRES(mutex),
  // or wait in a loop around wait(native()).
  std::unique_lock<typename Mutex::Native>& native() { return lock_; }

 private:
  std::unique_lock<typename Mutex::Native> lock_;
};

}  // namespace qurel::sync
