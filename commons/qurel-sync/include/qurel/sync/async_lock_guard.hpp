// AsyncLockGuard: the access an AsyncMutex<T> or AsyncRwLock<T> granted, and the value it
// reaches. Move-only; a function may return it (a transport hands out its status locked).
// Dropping it, or unlock(), releases the access and lets the next waiter in. It may be held
// across co_await and released on another thread. The lock it came from must outlive it.
// Thread safety: a guard belongs to one owner at a time.
#pragma once

#include <qurel/sync/async_lock_core.hpp>

#include <memory>
#include <utility>

namespace qurel::sync {

template <class T, detail::AsyncLockCore::Access A>
class AsyncLockGuard {
 public:
  AsyncLockGuard(std::shared_ptr<detail::AsyncLockCore> core, T* value) : core_(std::move(core)), value_(value) {}
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : core_(std::move(other.core_)), value_(other.value_) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
      value_ = other.value_;
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }

  // Releases the access now; the guard then reaches nothing. Idempotent.
  void unlock() {
    if (auto core = std::exchange(core_, nullptr)) {
      core->release(A);
    }
  }
  bool owns_lock() const { return core_ != nullptr; }

  // Only while the guard owns the lock.
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  std::shared_ptr<detail::AsyncLockCore> core_;
  T* value_;
};

}  // namespace qurel::sync
