// Cache<T>: a versioned value that readers load without locking. value(version, compute)
// gives the current value when it has the requested version, nothing for an older version,
// and for a newer version lets exactly one thread at a time run compute() and publish its
// result; concurrent callers get nothing at once instead of waiting. store() publishes a value
// computed elsewhere (its owner refreshing it).
// Thread safety: every member may be called from any thread; compute runs on the caller's.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace qurel::sync {

template <class T>
class Cache {
 public:
  struct CacheValue {
    std::size_t version;
    T value;
  };
  // A read handle: the value stays valid while the handle lives, whatever updates follow.
  using ReadHandle = std::shared_ptr<const CacheValue>;

  Cache(T value, std::size_t version)
      : current_(std::make_shared<const CacheValue>(CacheValue{version, std::move(value)})) {}

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value at `version`, or a null handle: when `version` is older than the current one,
  // or when another thread is updating right now. `compute()` returns the T of `version`.
  template <class Compute>
  ReadHandle value(std::size_t version, Compute&& compute) {
    ReadHandle current = current_.load(std::memory_order_acquire);
    if (current->version == version) {
      return current;
    }
    if (version < current->version) {
      return nullptr;
    }
    if (updating_.exchange(true, std::memory_order_acquire)) {
      return nullptr;  // another thread updates; never wait for it
    }
    struct ClearFlag {
      std::atomic<bool>& flag;
      ~ClearFlag() { flag.store(false, std::memory_order_release); }
    } clear{updating_};
    // Re-read: the update may have happened between the first load and taking the flag.
    current = current_.load(std::memory_order_acquire);
    if (current->version == version) {
      return current;
    }
    if (current->version > version) {
      return nullptr;
    }
    current_.store(std::make_shared<const CacheValue>(CacheValue{version, std::forward<Compute>(compute)()}),
                   std::memory_order_release);
    return current_.load(std::memory_order_acquire);
  }

  // Makes `value` the current value at `version`, whatever was current before.
  void store(T value, std::size_t version) {
    current_.store(std::make_shared<const CacheValue>(CacheValue{version, std::move(value)}),
                   std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const CacheValue>> current_;
  std::atomic<bool> updating_{false};
};

}  // namespace qurel::sync
