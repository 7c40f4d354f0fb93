// FairSelect: one wait over several sources that serves one ready source per pass and loses
// nothing. Each source is a branch with a check that never waits and a wait:
//   ItemBranch     a qurel::sync::Channel<T>::Receiver (try_receive / receive) or a session's
//                  FIFO handler (try_recv / recv_async); the wait's item is kept in the
//                  branch's one-item stash, so a wait that completes as another branch wins
//                  keeps its item for a later pass
//   WatchBranch    a qurel::sync::Watch<T>::Receiver (has_changed / is_closed; changed());
//                  a watch whose senders are gone reports closed once and leaves the set
//   IntervalBranch ticks every period from its start, on a timer of its own
//   LatestBranch   a latest-value subscriber (borrow() / changed(), the QUIC statistics'),
//                  served when borrow() differs from the value served last
//   FnBranch       a check and a wait the caller supplies
// A pass runs the checks of the branches still in the set, in rotated order from a random start
// (Order::random: no branch has priority) or in the given order (Order::biased), and serves the
// first ready one: next() gives its index and the caller then takes its value from the branch
// (take()). A branch that is served but not taken stays ready. When no branch is ready, next()
// waits for all the branches' waits at once until one completes, cancels and finishes the
// others, and passes again: a spurious or cancelled completion costs a pass, never a duplicate
// or a loss. A cancelled wait ends quietly, catching its own cancellation where it has one (an
// exception carried out through the group for every losing branch of every pass would cost more
// than the pass); an abort of the caller is looked for after every wake-up instead.
// Branches are the caller's and must outlive the FairSelect; a branch serves one FairSelect.
// Cancellation of next(): throws operation_aborted; nothing is taken, stashed items stay.
// Thread safety: one FairSelect and its branches are used by one coroutine at a time.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/interval.hpp>
#include <qurel/sync/watch.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace velko::rt {

namespace asio = qurel::asio;

// One source of a FairSelect.
class SelectBranch {
 public:
  virtual ~SelectBranch() = default;

  // Whether the branch can be served now; never waits.
  virtual bool ready() = 0;
  // Completes when the branch may have become ready. Cancellation: completes, quietly or by
  // throwing operation_aborted; what the wait took stays in the branch.
  virtual asio::awaitable<void> wait() = 0;

  // False once the branch has left the set: it is neither checked nor waited on any more.
  bool active() const { return active_; }

 protected:
  void leave() { active_ = false; }

 private:
  bool active_ = true;
};

namespace detail {

template <class R>
concept ChannelReceiver = requires(R& r) {
  r.try_receive();
  r.receive();
};

template <class R>
concept FifoReceiver = requires(R& r) {
  r.try_recv();
  r.recv_async();
};

}  // namespace detail

// A channel or a FIFO: item-carrying. `receiver` must outlive the branch.
template <class Receiver>
  requires detail::ChannelReceiver<Receiver> || detail::FifoReceiver<Receiver>
class ItemBranch final : public SelectBranch {
  static auto try_take(Receiver& r) {
    if constexpr (detail::ChannelReceiver<Receiver>) {
      return r.try_receive();
    } else {
      return r.try_recv();
    }
  }
  static auto wait_take(Receiver& r) {
    if constexpr (detail::ChannelReceiver<Receiver>) {
      return r.receive();
    } else {
      return r.recv_async();
    }
  }

 public:
  // An item, or the receiver's closed error.
  using Received = typename decltype(wait_take(std::declval<Receiver&>()))::value_type;

  explicit ItemBranch(Receiver& receiver) : receiver_(receiver) {}

  bool ready() override {
    if (!stash_) {
      auto taken = try_take(receiver_);
      if (!taken) {
        stash_.emplace(std::unexpected(std::move(taken.error())));
      } else if (*taken) {
        stash_.emplace(std::move(**taken));
      }
    }
    return stash_.has_value();
  }

  asio::awaitable<void> wait() override {
    if (stash_) co_return;
    try {
      stash_.emplace(co_await wait_take(receiver_));
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;  // cancelled: nothing was taken
    }
  }

  // The item served, or the closed error (once: the branch then leaves the set). Only after
  // next() served this branch.
  Received take() {
    QUREL_ASSERT(stash_.has_value(), "an item branch is taken from only once served");
    Received received = std::move(*stash_);
    stash_.reset();
    if (!received) leave();
    return received;
  }

 private:
  Receiver& receiver_;
  std::optional<Received> stash_;
};

// A watch: wake-only. `receiver` must outlive the branch.
template <class T>
class WatchBranch final : public SelectBranch {
 public:
  using Receiver = typename qurel::sync::Watch<T>::Receiver;

  explicit WatchBranch(Receiver& receiver) : receiver_(receiver) {}

  bool ready() override { return changed_ || receiver_.changed_or_closed(); }

  asio::awaitable<void> wait() override {
    // changed() counts the version it reports as seen: the branch remembers it.
    try {
      auto changed = co_await receiver_.changed();
      if (changed) changed_ = true;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }

  // The newest value (counted as seen), or nothing once every sender is gone and every value was
  // served (once: the branch then leaves the set). Only after next() served this branch.
  std::optional<T> take() {
    if (changed_ || receiver_.has_changed()) {
      changed_ = false;
      return receiver_.borrow_and_update();
    }
    QUREL_ASSERT(receiver_.is_closed(), "a watch branch is taken from only once served");
    leave();
    return std::nullopt;
  }

 private:
  Receiver& receiver_;
  bool changed_ = false;
};

// Ticks every `period` from construction, the first at once; missed ticks as `policy` says
// (qurel::sync::next_deadline). A zero period is always due.
class IntervalBranch final : public SelectBranch {
 public:
  using Clock = std::chrono::steady_clock;

  IntervalBranch(asio::any_io_executor executor, Clock::duration period,
                 qurel::sync::MissedTick policy = qurel::sync::MissedTick::burst);

  // Due once its timer fired, or when the coarse clock (a few ms behind, never ahead, and far
  // cheaper to read on every pass) has reached the tick.
  bool ready() override { return fired_ || period_ == Clock::duration::zero() || coarse_now() >= next_; }
  asio::awaitable<void> wait() override;

  // The scheduled instant of the due tick; schedules the next one. Only after next() served
  // this branch.
  Clock::time_point take();

 private:
  const Clock::time_point start_;
  const Clock::duration period_;
  static Clock::time_point coarse_now();

  const qurel::sync::MissedTick policy_;
  Clock::time_point next_;
  bool fired_ = false;  // the timer reached next_
  asio::steady_timer timer_;
};

// A latest-value subscriber: `borrow()` gives the newest value (or nothing yet), `changed()`
// waits for a publication and may complete without error when cancelled (the QUIC statistics'
// Subscriber). Served when the value differs from the one served last, so each publication is
// served once however often the subscriber wakes. `subscriber` must outlive the branch.
template <class Subscriber>
class LatestBranch final : public SelectBranch {
 public:
  using Value = typename decltype(std::declval<Subscriber&>().borrow())::value_type;

  explicit LatestBranch(Subscriber& subscriber) : subscriber_(subscriber) {}

  bool ready() override {
    pending_ = subscriber_.borrow();
    return pending_ && (!served_ || !(*pending_ == *served_));
  }

  // changed() ends quietly when cancelled, like every branch's wait; next() looks for an abort
  // after each wake-up, so an aborted loop ends instead of spinning.
  asio::awaitable<void> wait() override { co_await subscriber_.changed(); }

  // The value served. Only after next() served this branch.
  const Value& take() {
    QUREL_ASSERT(pending_.has_value(), "a latest-value branch is taken from only once served");
    served_ = std::move(pending_);
    pending_.reset();
    return *served_;
  }

 private:
  Subscriber& subscriber_;
  std::optional<Value> pending_;  // read by the last check
  std::optional<Value> served_;
};

// A check and a wait of the caller's own; what serving it means is the caller's too.
class FnBranch final : public SelectBranch {
 public:
  FnBranch(std::function<bool()> ready, std::function<asio::awaitable<void>()> wait)
      : ready_(std::move(ready)), wait_(std::move(wait)) {}

  bool ready() override { return ready_(); }
  asio::awaitable<void> wait() override { return wait_(); }
  // Takes the branch out of the set (its source has ended).
  void close() { leave(); }

 private:
  std::function<bool()> ready_;
  std::function<asio::awaitable<void>()> wait_;
};

class FairSelect {
 public:
  enum class Order : std::uint8_t { random, biased };

  // Over `branches`, in this order (the indices next() gives). The random start draws from
  // `seed` when given, else from the system's random source.
  explicit FairSelect(std::initializer_list<std::reference_wrapper<SelectBranch>> branches, Order order = Order::random,
                      std::optional<std::uint64_t> seed = std::nullopt);

  // The index of a ready branch, after as many passes as it takes; nothing once every branch has
  // left the set.
  asio::awaitable<std::optional<std::size_t>> next();

  // Passes run so far (checks of the whole set), for tests and benchmarks.
  std::uint64_t passes() const { return passes_; }

 private:
  std::optional<std::size_t> check_pass();
  std::uint64_t draw();

  const std::vector<std::reference_wrapper<SelectBranch>> branches_;
  const Order order_;
  std::uint64_t rng_;
  std::uint64_t passes_ = 0;
};

}  // namespace velko::rt
