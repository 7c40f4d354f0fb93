// AsyncMutex<T>: a value behind an asynchronous mutex. Coroutines await lock() and get a
// move-only guard; waiters are granted in arrival order, and a cancelled waiter takes nothing.
// Unlike Mutex<T> the guard may be held across co_await (never while blocking a thread that
// the holder needs). A class owns its AsyncMutex<T> and exposes operations or guards.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/sync/async_lock_core.hpp>
#include <qurel/sync/async_lock_guard.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace qurel::sync {

template <class T>
class AsyncMutex {
 public:
  using Guard = AsyncLockGuard<T, detail::AsyncLockCore::Access::exclusive>;

  template <class... Args>
  explicit AsyncMutex(Args&&... args)
      : core_(std::make_shared<detail::AsyncLockCore>()), value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock, once every earlier waiter had it. Cancellation: throws operation_aborted; the
  // lock is not taken.
  asio::awaitable<Guard> lock() {
    co_await detail::AsyncLockCore::acquire(core_, detail::AsyncLockCore::Access::exclusive);
    co_return Guard(core_, &value_);
  }
  // The lock when it is free and nobody waits for it; nothing otherwise.
  std::optional<Guard> try_lock() {
    if (!core_->try_acquire(detail::AsyncLockCore::Access::exclusive)) return std::nullopt;
    return Guard(core_, &value_);
  }

 private:
  const std::shared_ptr<detail::AsyncLockCore> core_;
  // Reached only through a guard.
  T value_;
};

}  // namespace qurel::sync
