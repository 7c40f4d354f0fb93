// TestRuntime: an io_context run by a few threads for the lifetime of a test, and
// block_on(), which runs an awaitable on a strand of it to completion from the test's thread.
// Log lines are captured with qurel::log::CaptureSink.
// Lifetime: operations finishing on the shared runtime pools still hold a copy of a test
// strand's executor for a moment after they hand their result over, so the io_context's
// services are kept until the process exits; its pending work is destroyed with the runtime.
// Thread safety: block_on may be called from any thread that is not one of the runtime's.
#pragma once

#include <qurel/asio/asio.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qurel::link_test {

class TestRuntime {
 public:
  explicit TestRuntime(unsigned threads = 2);
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  asio::io_context::executor_type executor() { return context_->get_executor(); }

  // Runs `task` to its end and returns its value; an exception escaping it is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    // On a strand, as tasks spawned on a runtime pool run: the branches of `a || b` inside the
    // task then never run on two threads at once.
    asio::co_spawn(
        asio::make_strand(*context_),
        [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise.set_value();
          } else {
            promise.set_value(co_await std::move(task));
          }
        },
        [&promise](std::exception_ptr error) {
          if (error) {
            promise.set_exception(error);
          }
        });
    return result.get();
  }

 private:
  std::unique_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace qurel::link_test
