// recv_until(receive, deadline): awaits one receive operation, giving up at `deadline`.
// Gives what the receive gave (an item, or its own closed error), or nothing when the
// deadline came first. The receive and the deadline race; the loser is cancelled and awaited
// to its end, so a receive that completed in the same turn as the deadline is never lost: its
// item is given, whichever finished first. `co_await (receive || timer)` would drop it.
// `receive` is a receiver with an awaitable receive() (Channel<T>::Receiver, say) or a
// callable that starts one receive and returns its awaitable; its receive must take nothing
// when cancelled. Cancellation of the caller: throws operation_aborted; nothing is taken.
// Thread safety: as the receive operation's; the race runs on the caller's executor.
#pragma once

#include <qurel/asio/asio.hpp>

#include <chrono>
#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qurel::sync {

namespace detail {

// Whether `failure` is the operation_aborted of a cancelled operation: what the races over
// awaitables (here, TickOrItem, the application's FairSelect) ignore of a loser.
bool aborted(const std::exception_ptr& failure);

// Runs `first` and `second` as coroutines of their own on the caller's executor until one
// ends, then cancels the other and waits for it to end too. Rethrows an exception of either
// other than operation_aborted; throws operation_aborted when both were cancelled (the
// caller was). The parallel group lives in the source, not in every includer.
asio::awaitable<void> race_both(asio::awaitable<void> first, asio::awaitable<void> second);

// Completes at `deadline` (at once when it passed). Cancellation: throws operation_aborted.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

template <class Start, class Out>
asio::awaitable<void> receive_into(Start start, Out& out) {
  out.emplace(co_await start());
}

template <class Receiver>
auto receive_of(Receiver& receiver) {
  return [&receiver] { return receiver.receive(); };
}

}  // namespace detail

// A receiver with an awaitable receive().
template <class Receiver>
concept AwaitableReceiver = requires(Receiver& receiver) { typename decltype(receiver.receive())::value_type; };

// A callable that starts one awaitable receive.
template <class Start>
concept ReceiveOperation = std::invocable<Start&> && requires(Start& start) {
  typename std::invoke_result_t<Start&>::value_type;
};

template <ReceiveOperation Start>
using ReceiveResult = typename std::invoke_result_t<Start&>::value_type;

template <ReceiveOperation Start>
asio::awaitable<std::optional<ReceiveResult<Start>>> recv_until(Start start,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::optional<ReceiveResult<Start>> received;
  co_await detail::race_both(detail::receive_into(std::move(start), received), detail::sleep_until(deadline));
  co_return received;
}

template <AwaitableReceiver Receiver>
  requires(!ReceiveOperation<Receiver>)
auto recv_until(Receiver& receiver, std::chrono::steady_clock::time_point deadline) {
  return recv_until(detail::receive_of(receiver), deadline);
}

}  // namespace qurel::sync
