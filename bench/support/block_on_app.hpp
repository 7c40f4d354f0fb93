// block_on_app(): runs a task on the application pool and waits for it, from a benchmark's own
// thread.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/runtime/runtime.hpp>

#include <utility>

namespace qurel::bench {

template <class T>
T block_on_app(asio::awaitable<T> task) {
  return runtime::block_in_place(runtime::QRuntime::App, std::move(task));
}

}  // namespace qurel::bench
