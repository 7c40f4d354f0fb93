// Watch<T>: a latest-value channel. Watch<T>::make(initial) gives a Sender and a Receiver
// over one shared value with a version. A send replaces the value (nothing is ever queued)
// and wakes every receiver; a receiver waits for a version newer than the last one it saw and
// then reads the value, so a slow receiver sees only the newest value: two sends before it
// wakes give one wake-up.
// Both ends can be copied: a copied Sender counts as one more sender, a copied Receiver starts
// at the version its source has seen. Once every Sender is gone the watch is closed: changed()
// still reports a version it has not seen, then fails with WatchClosed.
// Thread safety: every member may be called from any thread, on shared or separate copies;
// changed() may be awaited from any executor (it resumes on the caller's own).
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/counted_end.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>
#include <qurel/sync/wakeups.hpp>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace qurel::sync {

// Error kind of changed() once every sender is gone, tested with QError::is<WatchClosed>().
struct WatchClosed {};

template <class T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}

    RawMutex mutex;
    WaitQueue waiters;
    T value QUREL_GUARDED_BY(mutex);
    std::uint64_t version QUREL_GUARDED_BY(mutex) = 0;
    std::size_t senders QUREL_GUARDED_BY(mutex) = 1;
    std::size_t receivers QUREL_GUARDED_BY(mutex) = 1;
  };

  struct SenderSide {
    static std::size_t& count(State& state) QUREL_REQUIRES(state.mutex) { return state.senders; }
    // Closed: waiters fail unless a version is still unseen.
    static void last_gone(State& state, Wakeups& wakeups) { wakeups.take_all(state.waiters); }
  };
  struct ReceiverSide {
    static std::size_t& count(State& state) QUREL_REQUIRES(state.mutex) { return state.receivers; }
    static void last_gone(State&, Wakeups&) {}
  };

 public:
  class Receiver;

  class Sender {
   public:
    // Stores `value` whether or not anyone receives, wakes every receiver, and returns the
    // value it replaced.
    T send_replace(T value) const {
      auto& state = end_.state();
      Wakeups wakeups;
      sync::MutexLock lock(state.mutex);
      std::swap(state.value, value);
      ++state.version;
      wakeups.take_all(state.waiters);
      return value;
    }

    // Stores `value` and wakes the receivers only when at least one Receiver exists; false
    // (nothing stored, `value` dropped) when none does.
    bool send_if_receivers(T value) const {
      auto& state = end_.state();
      Wakeups wakeups;
      sync::MutexLock lock(state.mutex);
      if (state.receivers == 0) return false;
      state.value = std::move(value);
      ++state.version;
      wakeups.take_all(state.waiters);
      return true;
    }

    std::size_t receiver_count() const {
      auto& state = end_.state();
      sync::MutexLock lock(state.mutex);
      return state.receivers;
    }

    // A new Receiver that counts the current value as seen.
    Receiver subscribe() const {
      auto& state = end_.state();
      std::uint64_t version = 0;
      {
        sync::MutexLock lock(state.mutex);
        ++state.receivers;
        version = state.version;
      }
      return Receiver(end_.shared(), version);
    }

    // A copy of the current value.
    T borrow() const {
      auto& state = end_.state();
      sync::MutexLock lock(state.mutex);
      return state.value;
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}

    CountedEnd<State, SenderSide> end_;
  };

  class Receiver {
   public:
    // A copy of the current value; does not count it as seen.
    T borrow() const {
      auto& state = end_.state();
      sync::MutexLock lock(state.mutex);
      return state.value;
    }

    // A copy of the current value, which counts as seen from now on.
    T borrow_and_update() {
      auto& state = end_.state();
      sync::MutexLock lock(state.mutex);
      seen_ = state.version;
      return state.value;
    }

    // True when a version newer than the last one seen was sent.
    bool has_changed() const {
      auto& state = end_.state();
      sync::MutexLock lock(state.mutex);
      return state.version != seen_;
    }

    // True when changed() would complete at once: a version newer than the last one seen was
    // sent, or every Sender is gone. One look under the lock, for a check made on every pass of
    // a loop.
    bool changed_or_closed() const {
      auto& state = end_.state();
      sync::MutexLock lock(state.mutex);
      return state.version != seen_ || state.senders == 0;
    }

    // True once every Sender is gone: no value will change any more. Never waits.
    bool is_closed() const {
      auto& state = end_.state();
      sync::MutexLock lock(state.mutex);
      return state.senders == 0;
    }

    // Counts the current version as seen.
    void mark_seen() {
      auto& state = end_.state();
      sync::MutexLock lock(state.mutex);
      seen_ = state.version;
    }

    // Completes once a version newer than the last one seen exists, and counts it as seen.
    // Read the value with borrow_and_update(): a value sent between the wake-up and a plain
    // borrow() would be read now and reported again by the next changed(). Errors: WatchClosed when every Sender is gone and nothing
    // newer is unseen — stop receiving. Cancellation: throws operation_aborted, as Asio's own
    // operations do; nothing is counted as seen, so the receiver stays usable.
    // The receiver must outlive the wait; do not await changed() twice at once on one copy.
    asio::awaitable<QResult<void>> changed() {
      auto state = end_.shared();  // the frame keeps the state alive while parked
      for (;;) {
        {
          sync::MutexLock lock(state->mutex);
          if (state->version != seen_) {
            seen_ = state->version;
            co_return QResult<void>();
          }
          if (state->senders == 0) co_return std::unexpected(QError::of(WatchClosed{}));
        }
        auto ec = co_await state->waiters.async_wait(state->mutex, state, [&]() QUREL_REQUIRES(state->mutex) {
          return state->version != seen_ || state->senders == 0;
        });
        if (ec) throw boost::system::system_error(ec);
      }
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> state, std::uint64_t seen) : end_(std::move(state)), seen_(seen) {}

    CountedEnd<State, ReceiverSide> end_;
    // Touched only through this copy (changed, mark_seen, borrow_and_update); read under the
    // state's mutex.
    std::uint64_t seen_;
  };

  // A sender and a receiver over `initial`, which the receiver counts as seen.
  static std::pair<Sender, Receiver> make(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    return {Sender(state), Receiver(state, 0)};
  }
};

}  // namespace qurel::sync

template <>
struct fmt::formatter<qurel::sync::WatchClosed> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::sync::WatchClosed, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("watch closed", ctx);
  }
};
