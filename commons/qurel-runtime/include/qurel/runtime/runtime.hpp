// Spawning on the named runtime pools and blocking on them from synchronous code.
//   spawn(pool, future)            run a coroutine on the pool; TaskHandle<T> joins it
//   spawn(placement, future)       the same, on the worker a LoopPlacement holds
//   spawn(label, worker, future)   the same, on an io_context of the caller's own
//   spawn_blocking(pool, f)        run a blocking function on the pool's blocking threads
//   spawn_blocking(label, post, f) the same, on threads of the caller's own
//   block_in_place(pool, future)   run a coroutine on the pool and block until it ends
// Each worker thread of a pool runs an io_context of its own, so an I/O completion runs on
// the thread that polled it, with no other thread woken. A task is placed on the workers in
// turn (a long-lived loop on the worker with the fewest loops: loop_placement.hpp) and stays
// on its worker, on a strand there, so its own steps never overlap and abort()
// can reach it safely; a worker that blocks outside a blocking section holds up the tasks
// placed on it. Pools are built on first use and shut down by an exit-time hook (stopped,
// then their threads joined within 2 s), never during static destruction.
// Thread safety: every function may be called from any thread.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/runtime/blocking_section.hpp>
#include <qurel/runtime/loop_placement.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/runtime/task_handle.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qurel::runtime {

// The executor of one of the pool's workers, the workers in turn: what is placed there stays
// on that worker. Builds the pool (and reads QUREL_RUNTIME) on first use.
asio::io_context::executor_type executor(QRuntime pool);
// The executor of the worker a placement holds (loop_placement.hpp).
asio::io_context::executor_type executor(const LoopPlacement& placement);

// The io_context of the pool worker the calling thread runs (as the worker or its stand-in);
// nullptr on any other thread. What waits on that io_context resumes on this thread.
asio::io_context* worker_context();

// Makes the pools stop, their threads joined, before every exit hook registered until now
// (hooks run last registered first). A library whose own exit hook frees what its threads
// keep (OpenSSL's clean-up, for one) calls this after that hook is registered, so the pools'
// threads end while their state can still be freed. Before the first pool exists it does
// nothing: that pool's hook comes later anyway.
void stop_pools_first_at_exit();

namespace detail {
// Queues `job` on the pool's blocking threads, starting one more while under the limit and
// none is idle.
void post_blocking(QRuntime pool, std::move_only_function<void()> job);

// Runs `future` as a task named `label` (a pool's name) on `worker`.
template <class T>
TaskHandle<T> spawn_on(std::string_view label, asio::io_context::executor_type worker, asio::awaitable<T> future) {
  auto state = std::make_shared<TaskState<T>>(label);
  auto strand = asio::make_strand(worker);
  state->bind(strand);
  asio::co_spawn(strand, run_task(state, std::move(future)),
                 asio::bind_cancellation_slot(state->abort_slot(),
                                              [state](std::exception_ptr failure) { state->finish(failure); }));
  return TaskHandle<T>(state);
}
}  // namespace detail

// Runs `future` as a task on `pool`. The task keeps running if the handle is dropped; an
// exception escaping it is logged and reported to a joiner as JoinError.
template <class T>
TaskHandle<T> spawn(QRuntime pool, asio::awaitable<T> future) {
  return detail::spawn_on(name(pool), executor(pool), std::move(future));
}

// As spawn(pool, future), on the worker `placement` holds.
template <class T>
TaskHandle<T> spawn(const LoopPlacement& placement, asio::awaitable<T> future) {
  return detail::spawn_on(name(placement.pool()), executor(placement), std::move(future));
}

// As spawn(pool, future), on `worker`: an io_context that the caller runs (an application
// runtime's own threads), not one of the pools. `label` stands for the pool's name in the task's
// log lines. The task is placed on a strand of `worker`; it ends as the io_context's other work
// does, so its owner aborts it and lets it finish before that io_context stops.
template <class T>
TaskHandle<T> spawn(std::string_view label, asio::io_context::executor_type worker, asio::awaitable<T> future) {
  return detail::spawn_on(label, std::move(worker), std::move(future));
}

namespace detail {
// The job that runs the blocking function `f` of the task `state`: skipped (aborted) when the
// task was aborted before it started; a started function runs to its end.
template <class T, class F>
auto blocking_job(std::shared_ptr<TaskState<T>> state, F f) {
  return [state = std::move(state), f = std::move(f)]() mutable {
    if (state->abort_requested()) {
      state->finish(nullptr);
      return;
    }
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        state->set_value(std::monostate{});
      } else {
        state->set_value(f());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    state->finish(failure);
  };
}
}  // namespace detail

// Runs the blocking function `f` on the pool's blocking threads. abort() before it starts
// skips it (JoinError aborted); a started function runs to its end.
template <class F>
auto spawn_blocking(QRuntime pool, F f) -> TaskHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::TaskState<T>>(name(pool));
  detail::post_blocking(pool, detail::blocking_job(state, std::move(f)));
  return TaskHandle<T>(state);
}

// As spawn_blocking(pool, f), on blocking threads of the caller's own: `post` queues the job
// (a std::move_only_function<void()>) that runs `f`; `label` names the task in log lines. When
// `post` throws (no thread could take the job), the job was not queued and the task fails with
// that exception, reported to a joiner as JoinError.
template <class Post, class F>
auto spawn_blocking(std::string_view label, Post&& post, F f) -> TaskHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::TaskState<T>>(label);
  try {
    std::forward<Post>(post)(std::move_only_function<void()>(detail::blocking_job(state, std::move(f))));
  } catch (...) {
    state->finish(std::current_exception());
  }
  return TaskHandle<T>(state);
}

// Runs `future` on `pool` to completion from synchronous code and returns its value; an
// exception escaping the future is rethrown here. A blocking section: on a pool worker the
// pool keeps running meanwhile; stops the process on a current-thread runtime, and throws
// PoolsShutDown once the pools were shut down at exit.
template <class T>
T block_in_place(QRuntime pool, asio::awaitable<T> future) {
  return blocking_section([&]() -> T {
    auto handle = spawn(pool, std::move(future));
    handle.state()->wait_until(std::nullopt);
    return handle.state()->take_or_rethrow();
  });
}

}  // namespace qurel::runtime
