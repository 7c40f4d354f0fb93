// PoisonGuard: the guard of Mutex<T> and RwLock<T>. It gives access to the locked value and,
// if an exception is unwinding through its scope when it is destroyed (a thread failing while
// it holds the lock), marks the lock poisoned before unlocking. Never hold one across co_await:
// the lock must be released on the thread that took it.
// ScopedPoisonGuard: the same guard as the lock analysis sees it, a scoped capability that
// holds what the annotated take that made it acquired (CheckedMutex, WriterPreferringRwLock).
// A function that hands such a guard on must say so with an acquire annotation.
#pragma once

#include <qurel/result/assert.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/thread_annotations.hpp>

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <string_view>
#include <utility>

namespace qurel::sync {

// The error kind of try_lock_checked() on a poisoned lock.
struct PoisonError {};

// The default text of the stop when a poisoned lock is taken.
inline constexpr std::string_view kPoisonedLockInvariant = "a lock is never taken after a thread failed while holding it";

template <class Lockable, class Value, bool Shared>
class PoisonGuard {
 public:
  PoisonGuard(Lockable& lockable, Value& value, std::atomic<bool>& poisoned)
      : lockable_(&lockable), value_(&value), poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}

  PoisonGuard(PoisonGuard&& other) noexcept
      : lockable_(std::exchange(other.lockable_, nullptr)),
        value_(other.value_),
        poisoned_(other.poisoned_),
        exceptions_(other.exceptions_) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;

  ~PoisonGuard() {
    if (lockable_ == nullptr) {
      return;
    }
    if (std::uncaught_exceptions() > exceptions_) {
      poisoned_->store(true, std::memory_order_release);
    }
    if constexpr (Shared) {
      lockable_->unlock_shared();
    } else {
      lockable_->unlock();
    }
  }

  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }

 private:
  Lockable* lockable_;
  Value* value_;
  std::atomic<bool>* poisoned_;
  int exceptions_;
};

template <class Lockable, class Value, bool Shared>
class QUREL_SCOPED_CAPABILITY ScopedPoisonGuard : public PoisonGuard<Lockable, Value, Shared> {
 public:
  using PoisonGuard<Lockable, Value, Shared>::PoisonGuard;
  ScopedPoisonGuard(ScopedPoisonGuard&&) noexcept = default;
  ~ScopedPoisonGuard() QUREL_RELEASE_GENERIC() {}
};

// A freshly taken guard, or the stop with `invariant` when the lock is poisoned.
template <class Guard>
Guard check_not_poisoned(Guard guard, const std::atomic<bool>& poisoned, std::string_view invariant) {
  QUREL_ASSERT(!poisoned.load(std::memory_order_acquire), invariant);
  return guard;
}

// A freshly taken guard, or PoisonError (the guard then unlocks) when the lock is poisoned.
template <class Guard>
QResult<Guard> checked(Guard guard, const std::atomic<bool>& poisoned) {
  if (poisoned.load(std::memory_order_acquire)) {
    return std::unexpected(QError::of(PoisonError{}));
  }
  return QResult<Guard>(std::move(guard));
}

}  // namespace qurel::sync

template <>
struct fmt::formatter<qurel::sync::PoisonError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::sync::PoisonError, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("poisoned lock: a thread failed while holding it", ctx);
  }
};
