// block_on for benchmark programs: runs a coroutine on `context` (run by other threads) and
// waits for its value on the calling thread.
#pragma once

#include <qurel/asio/asio.hpp>

#include <exception>
#include <future>
#include <utility>

namespace qurel::bench {

template <class T>
T block_on(asio::io_context& context, asio::awaitable<T> task) {
  std::promise<T> promise;
  auto result = promise.get_future();
  asio::co_spawn(
      context,
      [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> { promise.set_value(co_await std::move(task)); },
      [&promise](std::exception_ptr e) {
        if (e) promise.set_exception(e);
      });
  return result.get();
}

}  // namespace qurel::bench
