// TerminatableTask: one task raced against a token of its own. Destroying the handle cancels
// the token and blocks the destroying thread (a blocking section of the runtime) until the
// task ended or the drop bound (10 s unless given) passed; a task still running then is left
// to finish on its own.
// Thread safety: a handle belongs to one owner.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/race.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace qurel::task {

class TerminatableTask {
 public:
  static constexpr std::chrono::milliseconds kDefaultDropBound = std::chrono::seconds(10);

  // Spawns `future` on `pool`, ending as soon as either it completes or the task's token is
  // cancelled.
  template <class T>
  static TerminatableTask spawn_abortable(runtime::QRuntime pool, asio::awaitable<T> future,
                                          std::chrono::milliseconds drop_bound = kDefaultDropBound) {
    CancellationToken token;
    auto handle = runtime::spawn(pool, race(token, std::move(future)));
    return TerminatableTask(std::move(token), handle.core(), drop_bound);
  }

  TerminatableTask(TerminatableTask&& other) noexcept = default;
  TerminatableTask& operator=(TerminatableTask&& other) noexcept;
  TerminatableTask(const TerminatableTask&) = delete;
  TerminatableTask& operator=(const TerminatableTask&) = delete;
  ~TerminatableTask();

  // Cancels the token and waits (a blocking section) until the task ended or `timeout`
  // passed: true when it ended.
  bool terminate(std::chrono::milliseconds timeout);

 private:
  TerminatableTask(CancellationToken token, std::shared_ptr<runtime::detail::TaskCore> task,
                   std::chrono::milliseconds drop_bound)
      : token_(std::move(token)), task_(std::move(task)), drop_bound_(drop_bound) {}

  CancellationToken token_;
  std::shared_ptr<runtime::detail::TaskCore> task_;  // null once moved from
  std::chrono::milliseconds drop_bound_;
};

}  // namespace qurel::task
