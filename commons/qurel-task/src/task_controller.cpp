#include <qurel/task/task_controller.hpp>

namespace qurel::task {

asio::awaitable<void> TaskController::terminate_all_async() {
  tracker_.close();
  token_.cancel();
  co_await tracker_.wait();
}

bool TaskController::terminate_all(std::chrono::milliseconds timeout) {
  auto end_within = [this](std::chrono::milliseconds bound) {
    token_.cancel();
    tracker_.close();
    return tracker_.wait_until(TaskTracker::Clock::now() + bound);
  };
  // At exit the pools are gone and the tasks can no longer run: there is nothing to wait for.
  if (runtime::pools_shut_down()) return end_within(std::chrono::milliseconds::zero());
  return runtime::blocking_section([&] { return end_within(timeout); });
}

}  // namespace qurel::task
