// Here: runs a coroutine to its end on the calling thread, through an io_context of its own that
// only the caller runs. A benchmark writes through it the way a transport writes from its
// caller's thread: whatever a link completes at once costs no other thread a wake.
// Thread safety: one thread uses one Here.
#pragma once

#include <qurel/asio/asio.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace qurel::bench {

class Here {
 public:
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(
        context_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    context_.restart();
    context_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

 private:
  asio::io_context context_{1};
};

}  // namespace qurel::bench
