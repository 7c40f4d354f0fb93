// DeadlineQueue<Key>: the deadlines of pending requests, earliest first, each with the key of
// the request it times out. Removal is lazy: a request that ends leaves its deadline behind, and
// the owner says which keys still pend (a predicate) when it adds and when it takes what is
// due, so that a removed key never fires and a finished request costs no search. The prune
// rule: when the queue holds 2 * live + 32 deadlines or more (live: the requests still
// pending), an add first drops those whose key ended, so the queue stays bounded.
// The task that sleeps until the earliest deadline is in deadline_driver.hpp.
// Thread safety: none of its own; its owner's lock guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qurel::task {

// `timeout` from now. A peer or a caller may ask for any timeout: one past the clock's range
// never comes.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return timeout >= room ? Clock::time_point::max() : now + timeout;
}

template <class Key>
class DeadlineQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    Clock::time_point at;
    Key key;
    friend auto operator<=>(const Entry&, const Entry&) = default;
  };

  // Queues `entry`. `live` is the number of requests still pending and `pending(entry)` says
  // whether the entry's request is one of them (asked only when the queue is pruned).
  template <class Pending>
  void add(Entry entry, std::size_t live, Pending&& pending) {
    if (heap_.size() >= 2 * live + 32) {
      std::erase_if(heap_, [&](const Entry& e) { return !pending(e); });
      std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  // The earliest deadline queued (an ended request's included); none when the queue is empty.
  std::optional<Clock::time_point> next_deadline() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().at;
  }

  // Takes out every entry due at `now` (deadline at or before it), earliest first, and returns
  // those whose request `pending(entry)` says still pends.
  template <class Pending>
  std::vector<Entry> take_due(Clock::time_point now, Pending&& pending) {
    std::vector<Entry> due;
    while (!heap_.empty() && heap_.front().at <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      if (pending(heap_.back())) due.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
    return due;
  }

  // The deadlines queued, those of ended requests included.
  std::size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }
  void clear() { heap_.clear(); }

 private:
  // A min-heap on (deadline, key).
  std::vector<Entry> heap_;
};

}  // namespace qurel::task
