#include <qurel/task/terminatable_task.hpp>

namespace qurel::task {

TerminatableTask& TerminatableTask::operator=(TerminatableTask&& other) noexcept {
  if (this != &other) {
    if (task_) {
      terminate(drop_bound_);
    }
    token_ = std::move(other.token_);
    task_ = std::move(other.task_);
    drop_bound_ = other.drop_bound_;
  }
  return *this;
}

TerminatableTask::~TerminatableTask() {
  if (task_) {
    terminate(drop_bound_);
  }
}

bool TerminatableTask::terminate(std::chrono::milliseconds timeout) {
  token_.cancel();
  // At exit the pools are gone and the task can no longer run: there is nothing to wait for,
  // and a blocking section would stop the process (an owner freed at exit, e.g. a static).
  if (runtime::pools_shut_down()) {
    return task_->wait_until(runtime::detail::TaskCore::Clock::now());
  }
  return runtime::blocking_section(
      [&] { return task_->wait_until(runtime::detail::TaskCore::Clock::now() + timeout); });
}

}  // namespace qurel::task
