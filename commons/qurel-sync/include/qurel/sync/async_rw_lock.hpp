// AsyncRwLock<T>: a value behind an asynchronous reader-writer lock: many readers or one
// writer. Requests are granted in arrival order: readers share while no writer holds the lock
// or waits before them, and a waiting writer is never starved by readers that come later.
// A cancelled waiter takes nothing. Guards are move-only and may be held across co_await.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/sync/async_lock_core.hpp>
#include <qurel/sync/async_lock_guard.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace qurel::sync {

template <class T>
class AsyncRwLock {
 public:
  using ReadGuard = AsyncLockGuard<const T, detail::AsyncLockCore::Access::shared>;
  using WriteGuard = AsyncLockGuard<T, detail::AsyncLockCore::Access::exclusive>;

  template <class... Args>
  explicit AsyncRwLock(Args&&... args)
      : core_(std::make_shared<detail::AsyncLockCore>()), value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access. Cancellation: throws operation_aborted; nothing is taken.
  asio::awaitable<ReadGuard> read() {
    co_await detail::AsyncLockCore::acquire(core_, detail::AsyncLockCore::Access::shared);
    co_return ReadGuard(core_, &value_);
  }
  // Exclusive access. Cancellation: throws operation_aborted; nothing is taken.
  asio::awaitable<WriteGuard> write() {
    co_await detail::AsyncLockCore::acquire(core_, detail::AsyncLockCore::Access::exclusive);
    co_return WriteGuard(core_, &value_);
  }
  // The same without waiting: nothing when the access would have to wait.
  std::optional<ReadGuard> try_read() {
    if (!core_->try_acquire(detail::AsyncLockCore::Access::shared)) return std::nullopt;
    return ReadGuard(core_, &value_);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_->try_acquire(detail::AsyncLockCore::Access::exclusive)) return std::nullopt;
    return WriteGuard(core_, &value_);
  }

 private:
  const std::shared_ptr<detail::AsyncLockCore> core_;
  // Reached only through a guard.
  T value_;
};

}  // namespace qurel::sync
