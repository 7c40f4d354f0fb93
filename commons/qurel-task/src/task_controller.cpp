#include <qurel/task/task_controller.hpp>

namespace qurel::task {

asio::awaitable<void> TaskController::terminate_all_async() {
  tracker_.close();
  token_.cancel();
  co_await tracker_.wait();
}

bool TaskController::terminate_all(std::chrono::milliseconds timeout) {
  return runtime::blocking_section([&] {
    token_.cancel();
    tracker_.close();
    return tracker_.wait_until(TaskTracker::Clock::now() + timeout);
  });
}

}  // namespace qurel::task
