// RecyclingObjectPool<T>: a bounded pool of reusable objects (receive buffers, mostly) over a
// LifoQueue, so the most recently returned, cache-warm object is handed out first.
// A RecyclingObject taken from the pool goes back when it is destroyed, as long as the pool
// still exists and has room; otherwise the object is freed. An object made outside the pool
// (RecyclingObject::unpooled) is always freed. Share a RecyclingObject through a shared_ptr
// when several users hold it: it then returns when the last of them releases it.
// Thread safety: the pool may be used from any thread; an object belongs to its holder.
#pragma once

#include <qurel/collections/lifo_queue.hpp>
#include <qurel/result/assert.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace qurel::collections {

template <class T>
class RecyclingObject {
 public:
  // An object that belongs to no pool: freed when released.
  static RecyclingObject unpooled(T object) { return RecyclingObject({}, std::move(object)); }

  RecyclingObject(RecyclingObject&& other) noexcept = default;
  RecyclingObject& operator=(RecyclingObject&& other) noexcept {
    if (this != &other) {
      recycle();
      pool_ = std::move(other.pool_);
      object_ = std::move(other.object_);
    }
    return *this;
  }
  RecyclingObject(const RecyclingObject&) = delete;
  RecyclingObject& operator=(const RecyclingObject&) = delete;

  ~RecyclingObject() { recycle(); }

  T& operator*() { return *object_; }
  const T& operator*() const { return *object_; }
  T* operator->() { return &*object_; }
  const T* operator->() const { return &*object_; }

 private:
  template <class>
  friend class RecyclingObjectPool;

  RecyclingObject(std::weak_ptr<LifoQueue<T>> pool, T object) : pool_(std::move(pool)), object_(std::move(object)) {}

  void recycle() {
    if (!object_) {
      return;  // moved from
    }
    if (auto pool = pool_.lock()) {
      pool->try_push(std::move(*object_));  // a full pool gives the object back: it is freed below
    }
    object_.reset();
  }

  std::weak_ptr<LifoQueue<T>> pool_;
  std::optional<T> object_;
};

template <class T>
class RecyclingObjectPool {
 public:
  // An empty pool with room for `capacity` objects; fill it with push().
  explicit RecyclingObjectPool(std::size_t capacity) : queue_(std::make_shared<LifoQueue<T>>(capacity)) {}

  // A pool filled with `count` objects made by `maker()`.
  template <class Maker>
  RecyclingObjectPool(std::size_t count, Maker&& maker) : RecyclingObjectPool(count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto refused = queue_->try_push(maker());
      QUREL_ASSERT(!refused, "a pool has room for the objects it is filled with");
    }
  }

  // Adds a ready object. Returns it back when the pool is full.
  std::optional<T> push(T object) { return queue_->try_push(std::move(object)); }

  // Takes an object without waiting, or nothing when the pool is empty.
  std::optional<RecyclingObject<T>> try_take() {
    auto object = queue_->try_pull();
    if (!object) {
      return std::nullopt;
    }
    return RecyclingObject<T>(queue_, std::move(*object));
  }

  // The objects now resting in the pool (taken ones not counted).
  std::size_t available() const { return queue_->size(); }
  std::size_t capacity() const { return queue_->capacity(); }

 private:
  // Objects hold weak references, so they never keep a dropped pool alive.
  std::shared_ptr<LifoQueue<T>> queue_;
};

}  // namespace qurel::collections
