#include <qurel/sync/writer_preferring_rw_lock.hpp>

#include <qurel/result/assert.hpp>

#include <algorithm>
#include <array>
#include <cstddef>

namespace qurel::sync {

namespace detail::writer_preferring_rw_lock {

#ifndef NDEBUG
// The writer-preferring locks this thread holds: a second take of one of them would deadlock
// once a writer queues, so debug builds stop at the second take instead.
struct HeldLocks {
  static constexpr std::size_t kCapacity = 16;
  std::array<const PthreadRwLock*, kCapacity> locks{};
  std::size_t count = 0;
};
thread_local HeldLocks held_locks;

void note_taking(const PthreadRwLock* lock) {
  HeldLocks& held = held_locks;
  const auto end = held.locks.begin() + static_cast<std::ptrdiff_t>(held.count);
  QUREL_ASSERT(std::find(held.locks.begin(), end, lock) == end,
               "a thread never takes a writer-preferring lock that it already holds");
  QUREL_ASSERT(held.count < HeldLocks::kCapacity, "a thread holds at most 16 writer-preferring locks at once");
  held.locks[held.count++] = lock;
}

void note_released(const PthreadRwLock* lock) {
  HeldLocks& held = held_locks;
  const auto end = held.locks.begin() + static_cast<std::ptrdiff_t>(held.count);
  auto found = std::find(held.locks.begin(), end, lock);
  if (found != end) {
    *found = held.locks[--held.count];
  }
}
#else
void note_taking(const PthreadRwLock*) {}
void note_released(const PthreadRwLock*) {}
#endif

}  // namespace detail::writer_preferring_rw_lock

namespace held = detail::writer_preferring_rw_lock;

PthreadRwLock::PthreadRwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&rwlock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  QUREL_ASSERT(rc == 0, "a reader-writer lock can always be initialised");
}

PthreadRwLock::~PthreadRwLock() { pthread_rwlock_destroy(&rwlock_); }

void PthreadRwLock::lock() {
  held::note_taking(this);
  const int rc = pthread_rwlock_wrlock(&rwlock_);
  QUREL_ASSERT(rc == 0, "taking a reader-writer lock for writing never fails");
}

void PthreadRwLock::unlock() {
  held::note_released(this);
  pthread_rwlock_unlock(&rwlock_);
}

void PthreadRwLock::lock_shared() {
  held::note_taking(this);
  const int rc = pthread_rwlock_rdlock(&rwlock_);
  QUREL_ASSERT(rc == 0, "taking a reader-writer lock for reading never fails");
}

void PthreadRwLock::unlock_shared() {
  held::note_released(this);
  pthread_rwlock_unlock(&rwlock_);
}

bool PthreadRwLock::try_lock_shared() {
  held::note_taking(this);
  if (pthread_rwlock_tryrdlock(&rwlock_) != 0) {
    held::note_released(this);
    return false;
  }
  return true;
}

}  // namespace qurel::sync
