// Channel<T>: a bounded multi-producer, single-consumer queue. Channel<T>::make(capacity)
// gives a Sender and a Receiver. Senders can be copied and share a count; when the last one
// goes the channel is closed: the receiver still takes the queued items, in order, and then
// learns that it is closed. When the Receiver goes, the queued items are dropped and every
// send fails from then on.
// Thread safety: every member may be called from any thread, threads outside every runtime
// included (try_send, try_receive); the awaited forms resume on the caller's own executor.
// One Receiver is used by one caller at a time.
// The blocking forms (send_blocking, receive_blocking) are for plain OS threads: they park the
// calling thread itself and are no blocking section, so on a runtime worker they hold the
// worker (and everything queued on it) until they return.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/counted_end.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/recv_until.hpp>
#include <qurel/sync/wait_queue.hpp>
#include <qurel/sync/wakeups.hpp>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

namespace qurel::sync {

// Error kind of a receive on a closed channel with nothing left in it, tested with
// QError::is<ChannelClosed>().
struct ChannelClosed {};

// What a non-waiting send did: queued the item, or dropped it because the channel was full or
// its receiver is gone (the latter is for good).
enum class SendStatus : std::uint8_t { sent, full, receiver_gone };

template <class T>
class Channel {
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    RawMutex mutex;
    WaitQueue receivers;  // the receiver waiting for an item
    WaitQueue senders;    // senders waiting for room
    const std::size_t capacity;
    std::deque<T> items QUREL_GUARDED_BY(mutex);
    std::size_t sender_count QUREL_GUARDED_BY(mutex) = 1;
    bool receiver_alive QUREL_GUARDED_BY(mutex) = true;

    bool closed() const QUREL_REQUIRES(mutex) { return sender_count == 0; }
    bool has_room() const QUREL_REQUIRES(mutex) { return items.size() < capacity; }

    // Queues `item` if there is room and a receiver; false otherwise.
    bool push(T& item, Wakeups& wakeups) QUREL_REQUIRES(mutex) { return push_status(item, wakeups) == SendStatus::sent; }

    SendStatus push_status(T& item, Wakeups& wakeups) QUREL_REQUIRES(mutex) {
      if (!receiver_alive) return SendStatus::receiver_gone;
      if (!has_room()) return SendStatus::full;
      items.push_back(std::move(item));
      wakeups.take_one(receivers);
      return SendStatus::sent;
    }

    // The front item, or nothing.
    std::optional<T> pop(Wakeups& wakeups) QUREL_REQUIRES(mutex) {
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      wakeups.take_one(senders);
      return item;
    }
  };

  struct SenderSide {
    static std::size_t& count(State& state) QUREL_REQUIRES(state.mutex) { return state.sender_count; }
    static void last_gone(State& state, Wakeups& wakeups) { wakeups.take_all(state.receivers); }
  };

 public:
  using Clock = std::chrono::steady_clock;

  class Sender {
   public:
    // Queues `item` without waiting: false (the item is dropped) when the channel is full or
    // its receiver is gone.
    bool try_send(T item) const { return try_send_status(std::move(item)) == SendStatus::sent; }

    // As try_send, saying why an item was dropped: `full` (a later send may succeed) or
    // `receiver_gone` (none will).
    SendStatus try_send_status(T item) const {
      auto& state = end_.state();
      Wakeups wakeups;
      sync::MutexLock lock(state.mutex);
      return state.push_status(item, wakeups);
    }

    // Queues `item`, blocking the calling thread while the channel is full. True once queued;
    // false (the item is dropped) when the receiver is gone, at once or while waiting, or when
    // `stop` is requested while waiting for room (a stop already requested fails only a send
    // that must wait).
    bool send_blocking(T item, std::stop_token stop) const {
      auto& state = end_.state();
      // Made before the lock: a stop already requested runs the callback here, and it takes the
      // mutex. Destroyed after the lock is released: a callback running on another thread
      // needs the mutex to finish, and the destructor waits for it.
      std::stop_callback on_stop(stop, [&state] {
        Wakeups wakeups;
        sync::MutexLock lock(state.mutex);
        wakeups.take_all(state.senders);
      });
      Wakeups wakeups;
      WaitQueue::Lock lock(state.mutex);
      for (;;) {
        switch (state.push_status(item, wakeups)) {
          case SendStatus::sent:
            return true;
          case SendStatus::receiver_gone:
            return false;
          case SendStatus::full:
            break;
        }
        // A room wake-up this sender took as it stopped is not lost: the stop woke every
        // parked sender, and they look again.
        if (stop.stop_requested()) return false;
        state.senders.wait(lock);
      }
    }

    // Queues `item`, waiting for room. Completes with true once queued, with false (the
    // item is dropped) when the receiver is gone. Cancellation: throws operation_aborted and
    // the item is not queued.
    asio::awaitable<bool> send(T item) const {
      auto state = end_.shared();  // the frame keeps the state alive while parked
      for (;;) {
        {
          Wakeups wakeups;
          sync::MutexLock lock(state->mutex);
          if (!state->receiver_alive) co_return false;
          if (state->push(item, wakeups)) co_return true;
        }
        auto ec = co_await state->senders.async_wait(state->mutex, state, [&]() QUREL_REQUIRES(state->mutex) {
          return !state->receiver_alive || state->has_room();
        });
        if (ec) throw boost::system::system_error(ec);
      }
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}

    CountedEnd<State, SenderSide> end_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item, waiting for one. Errors: ChannelClosed once every sender is gone and
    // every queued item was taken — stop receiving. Cancellation: throws operation_aborted
    // and takes nothing.
    asio::awaitable<QResult<T>> receive() {
      auto state = state_;
      for (;;) {
        {
          Wakeups wakeups;
          sync::MutexLock lock(state->mutex);
          if (auto item = state->pop(wakeups)) co_return std::move(*item);
          if (state->closed()) co_return std::unexpected(QError::of(ChannelClosed{}));
        }
        auto ec = co_await state->receivers.async_wait(state->mutex, state, [&]() QUREL_REQUIRES(state->mutex) {
          return !state->items.empty() || state->closed();
        });
        if (ec) throw boost::system::system_error(ec);
      }
    }

    // As receive(), giving up at `deadline`: an item, nothing once the deadline passed first
    // (an item whose receive completed as the deadline passed is still given), or
    // ChannelClosed. Cancellation: throws operation_aborted and takes nothing.
    asio::awaitable<QResult<std::optional<T>>> receive_until(Clock::time_point deadline) {
      auto received = co_await recv_until(*this, deadline);
      if (!received) co_return std::optional<T>();
      if (!*received) co_return std::unexpected(std::move(received->error()));
      co_return std::optional<T>(std::move(**received));
    }

    // The next item, blocking the calling thread until one comes or `deadline` (none: no limit)
    // passes: an item, nothing at the deadline, or ChannelClosed once every sender is gone and
    // every queued item was taken. The thread waits without an item in hand, so a wait that
    // times out loses nothing.
    QResult<std::optional<T>> receive_blocking(std::optional<Clock::time_point> deadline) {
      auto& state = *state_;
      Wakeups wakeups;
      WaitQueue::Lock lock(state.mutex);
      for (;;) {
        if (auto item = state.pop(wakeups)) return item;
        if (state.closed()) return std::unexpected(QError::of(ChannelClosed{}));
        if (!deadline) {
          state.receivers.wait(lock);
        } else if (!state.receivers.wait_until(lock, *deadline)) {
          if (auto item = state.pop(wakeups)) return item;  // came as the deadline passed
          if (state.closed()) return std::unexpected(QError::of(ChannelClosed{}));
          return std::optional<T>();
        }
      }
    }

    // Takes an item without waiting: an item, nothing when the channel is empty, or
    // ChannelClosed when it is closed and empty.
    QResult<std::optional<T>> try_receive() {
      Wakeups wakeups;
      sync::MutexLock lock(state_->mutex);
      if (auto item = state_->pop(wakeups)) return item;
      if (state_->closed()) return std::unexpected(QError::of(ChannelClosed{}));
      return std::optional<T>();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Drops the queued items (outside the lock: an item's destructor may be heavy) and fails
    // every send from now on.
    void close() {
      if (!state_) return;  // moved from
      std::deque<T> dropped;
      {
        Wakeups wakeups;
        sync::MutexLock lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
        wakeups.take_all(state_->senders);
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  // A channel that holds at most `capacity` (at least 1) items.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    QUREL_ASSERT(capacity > 0, "a channel holds at least one item");
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qurel::sync

template <>
struct fmt::formatter<qurel::sync::ChannelClosed> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::sync::ChannelClosed, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("channel closed", ctx);
  }
};
