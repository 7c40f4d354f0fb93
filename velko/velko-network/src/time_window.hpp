// TimeWindow<T>: time-ordered entries (oldest first) in a ring that keeps its storage: it grows
// only when a higher rate fills it, so a steady rate of pushes and expiries allocates nothing.
// The forecast's windows and the loss windows of the recording operations are each one.
// Thread safety: none; its owner locks.
#pragma once

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

namespace velko::network {

template <class T>
class TimeWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Entry = std::pair<Instant, T>;

  explicit TimeWindow(std::size_t capacity) : ring_(capacity) {}

  void push(Instant at, T value) {
    if (ring_.full()) ring_.set_capacity(ring_.capacity() * 2);
    ring_.push_back({at, std::move(value)});
  }
  // Drops entries from the front while `old(entry time)` holds.
  template <class Pred>
  void drop_front_while(Pred old) {
    while (!ring_.empty() && old(ring_.front().first)) ring_.pop_front();
  }
  bool empty() const { return ring_.empty(); }
  std::size_t size() const { return ring_.size(); }
  // The oldest entry and its time; the window must not be empty.
  const Entry& front() const { return ring_.front(); }
  Instant oldest() const { return ring_.front().first; }
  void pop_front() { ring_.pop_front(); }
  auto begin() const { return ring_.begin(); }
  auto end() const { return ring_.end(); }

 private:
  boost::circular_buffer<Entry> ring_;
};

}  // namespace velko::network
