// CountedEnd<State, Side>: one end of a channel-like object (a sender, a receiver) over its
// shared State. Every copy counts as one more end of the same side in State, under
// State::mutex; when the last end of a side goes, Side::last_gone(state, wakeups) runs under
// that mutex and the waiters it took are woken once the mutex is released. The maker of the
// state counts the first end of each side itself.
//   struct Side {
//     static std::size_t& count(State& state) QUREL_REQUIRES(state.mutex);
//     static void last_gone(State&, Wakeups&);  // under State::mutex too
//   };
// Thread safety: distinct ends may be copied and destroyed from any thread.
#pragma once

#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wakeups.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace qurel::sync {

template <class State, class Side>
class CountedEnd {
 public:
  // Adopts one count of `Side` that the caller already holds in `state`.
  explicit CountedEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  CountedEnd(const CountedEnd& other) : state_(other.state_) {
    if (state_) {
      sync::MutexLock lock(state_->mutex);
      ++Side::count(*state_);
    }
  }
  CountedEnd& operator=(const CountedEnd& other) {
    if (this != &other) {
      CountedEnd copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  CountedEnd(CountedEnd&& other) noexcept = default;
  CountedEnd& operator=(CountedEnd&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~CountedEnd() { release(); }

  // The shared state; null once moved from.
  const std::shared_ptr<State>& shared() const { return state_; }
  State& state() const { return *state_; }

 private:
  void release() {
    if (!state_) return;  // moved from
    {
      Wakeups wakeups;
      sync::MutexLock lock(state_->mutex);
      if (--Side::count(*state_) == 0) Side::last_gone(*state_, wakeups);
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace qurel::sync
