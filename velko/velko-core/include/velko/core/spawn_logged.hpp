// spawn_logged(executor, task): runs `task` as a coroutine of its own on `executor` (the
// caller's, any executor) without detaching it silently: an exception that escapes the task
// is logged at error level with its text (target "velko_core::task"). A task that ends by
// abort — operation_aborted, the runtime's TaskAborted, or any exception after abort() — has
// not failed, and is logged at debug level only. A TaskTracker, when given, counts the task
// until it ends, so that its owner can wait for it.
// The returned handle is small: abort() emits terminal cancellation on the task's executor,
// so that the task ends at its current co_await; dropping the handle leaves the task running.
// Thread safety: spawn_logged and the handle's members may be called from any thread; the
// cancellation itself is posted to the task's executor (Asio's cancellation signals are not
// thread-safe), which must therefore run the task's steps one at a time (a strand or one
// thread).
#pragma once

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qurel::task {
class TaskTracker;
}  // namespace qurel::task

namespace velko::core {

namespace detail {
struct SpawnedTask;
}  // namespace detail

class SpawnHandle {
 public:
  SpawnHandle() = default;  // no task

  explicit operator bool() const { return task_ != nullptr; }
  // Ends the task at its current (or next) co_await; no effect once it ended.
  void abort() const;
  bool is_finished() const;

 private:
  friend SpawnHandle spawn_logged(qurel::asio::any_io_executor, qurel::asio::awaitable<void>,
                                  const qurel::task::TaskTracker*);
  explicit SpawnHandle(std::shared_ptr<detail::SpawnedTask> task) : task_(std::move(task)) {}

  std::shared_ptr<detail::SpawnedTask> task_;
};

SpawnHandle spawn_logged(qurel::asio::any_io_executor executor, qurel::asio::awaitable<void> task,
                         const qurel::task::TaskTracker* tracker = nullptr);

}  // namespace velko::core
