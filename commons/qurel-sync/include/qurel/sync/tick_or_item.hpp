// TickOrItem: waits for whichever comes first, the next tick of an Interval or the next item
// of a receive operation (a Channel<T>::Receiver, or any receive that recv_until accepts).
// When both complete in the same turn, the tick is given now and the item is kept in a
// one-item stash and given by the next call, before anything else: neither is ever lost.
// Both the interval and the receive operation must outlive this object.
// Cancellation: throws operation_aborted; a tick stays due, no item is taken.
// Thread safety: one TickOrItem is used by one coroutine at a time.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/sync/interval.hpp>
#include <qurel/sync/recv_until.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace qurel::sync {

namespace detail {
asio::awaitable<void> tick_into(Interval& interval, std::optional<Interval::Clock::time_point>& out);
}  // namespace detail

template <ReceiveOperation Start>
class TickOrItem {
 public:
  using Item = ReceiveResult<Start>;
  // A tick, with its scheduled instant.
  struct Tick {
    Interval::Clock::time_point at;
  };
  using Event = std::variant<Tick, Item>;

  TickOrItem(Interval& interval, Start start) : interval_(interval), start_(std::move(start)) {}

  asio::awaitable<Event> next() {
    if (stash_) {
      Event event(std::in_place_type<Item>, std::move(*stash_));
      stash_.reset();
      co_return event;
    }
    std::optional<Interval::Clock::time_point> tick;
    std::optional<Item> item;
    co_await detail::race_both(detail::tick_into(interval_, tick), detail::receive_into(start_ref(), item));
    if (tick) {
      stash_ = std::move(item);
      co_return Event(std::in_place_type<Tick>, Tick{*tick});
    }
    co_return Event(std::in_place_type<Item>, std::move(*item));
  }

 private:
  auto start_ref() {
    return [this] { return start_(); };
  }

  Interval& interval_;
  Start start_;
  std::optional<Item> stash_;
};

// TickOrItem over a receiver with an awaitable receive().
template <AwaitableReceiver Receiver>
  requires(!ReceiveOperation<Receiver>)
auto tick_or_item(Interval& interval, Receiver& receiver) {
  return TickOrItem(interval, detail::receive_of(receiver));
}

}  // namespace qurel::sync
