// Mvar<T>: a one-slot asynchronous mailbox. put() stores a value, waiting while the slot is
// full; take() removes the value, waiting while the slot is empty. Each value is taken exactly
// once, in the order of the puts: a putter that finds the slot full queues its value behind
// the earlier ones, so a later put never overtakes a waiting one. close() ends the mailbox for
// putters: values still waiting for the slot are dropped, and later puts drop theirs at once.
// Thread safety: put and take may be awaited from any coroutine on any executor.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace qurel::sync {

template <class T>
class Mvar {
 public:
  Mvar() : state_(std::make_shared<State>()) {}
  Mvar(const Mvar&) = delete;
  Mvar& operator=(const Mvar&) = delete;

  // Completes with true once `value` is in the slot (or already taken), with false when the
  // mailbox is closed before that (the value is dropped). Cancellation: throws
  // operation_aborted, and a value still waiting for the slot is withdrawn; a value already
  // in the slot stays there and the put completes normally.
  asio::awaitable<bool> put(T value) {
    auto state = state_;
    std::uint64_t ticket = 0;
    bool stored = false;
    {
      sync::MutexLock lock(state->mutex);
      if (state->closed) {
        co_return false;
      }
      ticket = state->next_ticket++;
      state->values.emplace_back(ticket, std::move(value));
      stored = state->values.size() == 1;
      state->takers.wake_one();
    }
    if (stored) {
      co_return true;
    }
    // In the slot once every earlier value has been taken; dropped once the mailbox closed.
    auto in_slot = [&]() QUREL_REQUIRES(state->mutex) {
      return state->values.empty() || state->values.front().first >= ticket;
    };
    auto settled = [&]() QUREL_REQUIRES(state->mutex) { return state->closed || in_slot(); };
    for (;;) {
      auto ec = co_await state->putters.async_wait(state->mutex, state, settled);
      sync::MutexLock lock(state->mutex);
      if (in_slot()) {
        co_return true;
      }
      if (state->closed) {
        co_return false;
      }
      if (ec) {
        std::erase_if(state->values, [&](const auto& queued) { return queued.first == ticket; });
        throw boost::system::system_error(ec);
      }
    }
  }

  // Drops the values waiting for the slot and makes every later put drop its value; a value
  // already in the slot stays there for take(). Idempotent.
  void close() {
    sync::MutexLock lock(state_->mutex);
    state_->closed = true;
    while (state_->values.size() > 1) {
      state_->values.pop_back();
    }
    state_->putters.wake_all();
  }

  // Removes the value in the slot, waiting for one. Cancellation: throws operation_aborted;
  // no value is lost.
  asio::awaitable<T> take() {
    auto state = state_;
    for (;;) {
      {
        sync::MutexLock lock(state->mutex);
        if (!state->values.empty()) {
          T value = std::move(state->values.front().second);
          state->values.pop_front();
          state->putters.wake_all();  // the next queued value now holds the slot
          if (!state->values.empty()) {
            state->takers.wake_one();
          }
          co_return value;
        }
      }
      auto ec = co_await state->takers.async_wait(
          state->mutex, state, [&]() QUREL_REQUIRES(state->mutex) { return !state->values.empty(); });
      if (ec) {
        throw boost::system::system_error(ec);
      }
    }
  }

 private:
  struct State {
    RawMutex mutex;
    WaitQueue putters;
    WaitQueue takers;
    // The front is the slot; behind it the values of waiting putters, in put order, each with
    // its put's ticket.
    std::deque<std::pair<std::uint64_t, T>> values QUREL_GUARDED_BY(mutex);
    std::uint64_t next_ticket QUREL_GUARDED_BY(mutex) = 0;
    bool closed QUREL_GUARDED_BY(mutex) = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace qurel::sync
