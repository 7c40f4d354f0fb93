// race(token, future): runs `future` until it completes or `token` is cancelled, whichever
// comes first. When the token wins, the future is cancelled at its current co_await (Asio
// cancellation), awaited to its end, and the race throws TaskAborted; when the future wins, its
// value or exception is the race's. Unlike `a || b`, a future that fails first ends the race
// at once instead of waiting for the token.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qurel::task {

namespace detail {
// co_spawn needs a default-constructible result; an optional of the value is one.
template <class T>
using Captured = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <class T>
asio::awaitable<Captured<T>> capture(asio::awaitable<T> future) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(future);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(future);
  }
}

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> future) {
  co_return co_await std::move(future);
}
}  // namespace detail

template <class T>
asio::awaitable<T> race(CancellationToken token, asio::awaitable<T> future) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, future_failure, value, token_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::capture(std::move(future)), asio::deferred),
          asio::co_spawn(executor, token.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)token_failure;  // the token's wait only fails when the future won and cancelled it
  if (order[0] != 0) {
    throw runtime::TaskAborted();
  }
  if (future_failure) {
    std::rethrow_exception(future_failure);
  }
  if constexpr (!std::is_void_v<T>) {
    co_return std::move(*value);
  }
}

// within(future, limit): `future`'s value, or nothing when `limit` passes first; the future is
// then cancelled at its current co_await and awaited to its end (a value it still produced,
// a lock for one, is released). The longest duration means no limit.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> future, std::chrono::nanoseconds limit) {
  if (limit == std::chrono::nanoseconds::max()) co_return co_await std::move(future);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::as_optional(std::move(future)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (order[0] != 0) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(value);
}

}  // namespace qurel::task
