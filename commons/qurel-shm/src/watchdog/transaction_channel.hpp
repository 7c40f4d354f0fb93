// A bounded blocking channel of watchdog transactions (a mutex and condition-variable ring),
// with the early wake-up rule of the watchdog threads: `cap` starts at half the capacity,
// each send takes one and each receive gives one back, and the send that takes it below
// zero wakes the thread. Closed when the thread is gone (at exit): sends are then dropped.
#pragma once

#include <qurel/shm/periodic_task.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qurel::shm::detail {

template <class T>
class TransactionChannel {
 public:
  explicit TransactionChannel(std::size_t capacity)
      : ring_(capacity), cap_(static_cast<std::int32_t>(capacity / 2)) {}

  // Waits for room when the channel is full. False when the channel is closed.
  bool send(T item, Waker& waker) {
    if (cap_.fetch_sub(1, std::memory_order_relaxed) == 0) {
      waker.wake();
    }
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || count_ < ring_.size(); });
    if (closed_) {
      return false;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    ++count_;
    return true;
  }

  // The oldest transaction, or nothing when the channel is empty. Never blocks.
  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
      return std::nullopt;
    }
    std::optional<T> item = std::move(ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    lock.unlock();
    not_full_.notify_one();
    cap_.fetch_add(1, std::memory_order_relaxed);
    return item;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& slot : ring_) {
        slot.reset();
      }
      count_ = 0;
    }
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  // Guarded by mutex_.
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::atomic<std::int32_t> cap_;
};

}  // namespace qurel::shm::detail
