// TaskController: the tracked, cancellable set of tasks of one component (a face, a
// transport, a session). It owns a TaskTracker and a CancellationToken; tasks spawned through
// it are tracked, and terminating it cancels the token and waits for every tracked task.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/race.hpp>
#include <qurel/task/task_tracker.hpp>

#include <chrono>
#include <utility>

namespace qurel::task {

namespace detail {
// Keeps the task counted by its tracker until the future ends.
template <class T>
asio::awaitable<T> tracked(TaskTracker::Token token, asio::awaitable<T> future) {
  (void)token;
  co_return co_await std::move(future);
}
}  // namespace detail

class TaskController {
 public:
  TaskController() = default;  // an open, empty tracker and a fresh token
  TaskController(const TaskController&) = delete;
  TaskController& operator=(const TaskController&) = delete;

  // A new child of the controller's token: cancelled when the controller terminates.
  CancellationToken get_cancellation_token() const { return token_.child_token(); }

  // Spawns `future` on `pool` as a tracked task. It is NOT raced against the controller's
  // token: cancellation does not stop it, so a task that must stop early watches a token from
  // get_cancellation_token() itself; termination waits for it either way. Use
  // spawn_abortable_with_rt for a task that must end as soon as the controller is cancelled.
  // The handle may be dropped; the task runs on.
  template <class T>
  runtime::TaskHandle<T> spawn_with_rt(runtime::QRuntime pool, asio::awaitable<T> future) {
    return runtime::spawn(pool, detail::tracked(tracker_.track(), std::move(future)));
  }
  // As above, on the worker `placement` holds.
  template <class T>
  runtime::TaskHandle<T> spawn_with_rt(const runtime::LoopPlacement& placement, asio::awaitable<T> future) {
    return runtime::spawn(placement, detail::tracked(tracker_.track(), std::move(future)));
  }

  // Spawns `future` on `pool` as a tracked task that ends as soon as the controller's token is
  // cancelled (the future is cancelled at its current co_await; the handle then reports
  // JoinError aborted). The handle may be dropped.
  template <class T>
  runtime::TaskHandle<T> spawn_abortable_with_rt(runtime::QRuntime pool, asio::awaitable<T> future) {
    return runtime::spawn(pool, detail::tracked(tracker_.track(), race(token_, std::move(future))));
  }

  // Closes the tracker, cancels the token and waits until every tracked task has ended, with
  // no time limit of its own (wrap it in a timeout to bound it). Cannot fail.
  asio::awaitable<void> terminate_all_async();

  // The blocking form, as a blocking section of the runtime: cancels the token, closes the
  // tracker and waits until every tracked task has ended or `timeout` passed. Returns in both
  // cases: true when every task ended.
  bool terminate_all(std::chrono::milliseconds timeout);

 private:
  TaskTracker tracker_;
  CancellationToken token_;
};

}  // namespace qurel::task
