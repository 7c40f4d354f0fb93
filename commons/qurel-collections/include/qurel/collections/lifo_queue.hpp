// LifoQueue<T>: a bounded last-in-first-out queue under a mutex. try_pull() gives the most
// recently pushed item or nothing; try_push() hands the item back when the queue is full.
// Neither call ever waits. Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qurel::collections {

template <class T>
class LifoQueue {
 public:
  explicit LifoQueue(std::size_t capacity) : capacity_(capacity) { items_.reserve(capacity); }

  LifoQueue(const LifoQueue&) = delete;
  LifoQueue& operator=(const LifoQueue&) = delete;

  // Pushes `item` on top. Returns it back (the queue unchanged) when the queue is full.
  std::optional<T> try_push(T item) {
    std::lock_guard lock(mutex_);
    if (items_.size() >= capacity_) {
      return std::optional<T>(std::move(item));
    }
    items_.push_back(std::move(item));
    return std::nullopt;
  }

  // Removes and returns the item on top, or nothing when the queue is empty.
  std::optional<T> try_pull() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.back()));
    items_.pop_back();
    return item;
  }

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // Constant after construction.
  const std::size_t capacity_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace qurel::collections
