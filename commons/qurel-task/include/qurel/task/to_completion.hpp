// to_completion(work): awaits `work` and shields it from the awaiting coroutine's
// cancellation, for work that must not stop half-way (a close that has taken a table apart,
// a transport half made). `work` runs on the awaiting coroutine's executor as a coroutine of
// its own.
// Cancellation: it does not reach `work`, which runs to its end; the awaiting coroutine then
// gets `work`'s result, and the cancellation takes effect at its next wait.
// Thread safety: a free function.
#pragma once

#include <qurel/asio/asio.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <utility>

namespace qurel::task {

template <class T>
asio::awaitable<T> to_completion(asio::awaitable<T> work) {
  auto executor = co_await asio::this_coro::executor;
  // An empty slot: the awaiting coroutine's cancellation has nothing to reach.
  co_return co_await asio::co_spawn(executor, std::move(work),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace qurel::task
