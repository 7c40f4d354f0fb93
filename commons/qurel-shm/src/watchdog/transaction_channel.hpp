// A bounded blocking channel of watchdog transactions: a mutex and condition-variable queue
// whose memory follows what is queued, not the bound. The early wake-up rule of the watchdog
// threads: `cap` starts at half the capacity, each send takes one and each receive gives one
// back, and the send that takes it below zero wakes the thread (before queuing, so that a
// sender about to wait for room has woken the thread that makes it). Closed when the thread
// is gone (at exit): sends are then dropped.
#pragma once

#include <qurel/shm/periodic_task.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace qurel::shm::detail {

template <class T>
class TransactionChannel {
 public:
  explicit TransactionChannel(std::size_t capacity)
      : capacity_(capacity), cap_(static_cast<std::int32_t>(capacity / 2)) {}

  // Waits for room when the channel is full. False when the channel is closed.
  bool send(T item, Waker& waker) {
    if (cap_.fetch_sub(1, std::memory_order_relaxed) == 0) {
      waker.wake();
    }
    sync::UniqueMutexLock lock(mutex_);
    not_full_.wait(lock.native(), [&]() QUREL_REQUIRES(mutex_) { return closed_ || queued_.size() < capacity_; });
    if (closed_) {
      return false;
    }
    queued_.push_back(std::move(item));
    return true;
  }

  // The oldest transaction, or nothing when the channel is empty. Never blocks.
  std::optional<T> try_receive() {
    sync::UniqueMutexLock lock(mutex_);
    if (queued_.empty()) {
      return std::nullopt;
    }
    std::optional<T> item = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    cap_.fetch_add(1, std::memory_order_relaxed);
    return item;
  }

  void close() {
    {
      sync::MutexLock lock(mutex_);
      closed_ = true;
      queued_.clear();
    }
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  sync::RawMutex mutex_;
  std::condition_variable not_full_;
  std::deque<T> queued_ QUREL_GUARDED_BY(mutex_);
  bool closed_ QUREL_GUARDED_BY(mutex_) = false;
  std::atomic<std::int32_t> cap_;
};

}  // namespace qurel::shm::detail
