// AsyncLockCore: the waiting machinery of AsyncMutex<T> and AsyncRwLock<T>, shared by every
// value type: a reader-writer lock whose waiters, coroutines on any executor, are granted in
// arrival order. A request that cannot be granted at once queues behind every earlier one, so
// a waiting writer holds back the readers that come after it and is never starved by them.
// Grants are handed over directly (the releaser picks the next holders), so no waiter can
// overtake another. A cancelled waiter leaves the line without taking anything.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace qurel::sync::detail {

class AsyncLockCore {
 public:
  enum class Access { shared, exclusive };

  AsyncLockCore() = default;
  AsyncLockCore(const AsyncLockCore&) = delete;
  AsyncLockCore& operator=(const AsyncLockCore&) = delete;
  ~AsyncLockCore();

  // Completes once `self` grants `access` to the caller, who must later release() it.
  // Completes without suspending when nobody holds or waits for an incompatible access.
  // Cancellation: throws operation_aborted and nothing is held; the waiters behind move up.
  static asio::awaitable<void> acquire(std::shared_ptr<AsyncLockCore> self, Access access);
  // Takes `access` when that needs no wait; false otherwise (nothing is queued).
  bool try_acquire(Access access);
  // Gives back an access taken by acquire() or try_acquire(), and hands the lock to the
  // waiters next in line.
  void release(Access access);

 private:
  struct Request;

  bool grantable(Access access) const QUREL_REQUIRES(mutex_);
  void take(Access access) QUREL_REQUIRES(mutex_);
  void grant_waiting() QUREL_REQUIRES(mutex_);

  RawMutex mutex_;
  // Waiting requests in arrival order; each is parked on its own queue.
  std::deque<std::shared_ptr<Request>> waiting_ QUREL_GUARDED_BY(mutex_);
  std::size_t readers_ QUREL_GUARDED_BY(mutex_) = 0;
  bool writer_ QUREL_GUARDED_BY(mutex_) = false;
};

}  // namespace qurel::sync::detail
