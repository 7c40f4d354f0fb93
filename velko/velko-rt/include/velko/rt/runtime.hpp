// Runtime: an asynchronous runtime of the application's own (one per robot, per video track,
// one for the Python classes), beside the stack's named pools.
//  - Runtime::multi_thread(name, workers) owns an io_context run by `workers` threads (0: one
//    per core) named "{name}-{n}" (the OS name cut to 15 bytes; log lines give the whole name).
//    block_on(body) runs the body on the calling thread through an io_context of its own, so a
//    blocking join in the body blocks the caller, never a worker; spawn() puts tasks on the
//    workers.
//  - Runtime::current_thread(name) has no workers: block_on runs the runtime's one io_context
//    on the calling thread, and spawn() puts tasks there (they run while a block_on runs). The
//    body runs in a CurrentThreadScope: a blocking section inside it (a FIFO's recv/recv_for,
//    TaskHandle::wait, block_in_place, and so the release of a session's last handle) stops the
//    process with the stack's message instead of deadlocking, so code on such a runtime uses
//    the awaited forms and leaves the last release of a session to a thread outside it.
//  - spawn_blocking(f) runs `f` on the runtime's blocking threads "{name}-blocking-{n}",
//    started on demand (at most 64).
// Tasks are the stack's: TaskHandle<T> joins (join, wait), aborts, and reports an escaped
// exception (logged) or an abort as JoinError. Tasks nobody joins go through
// velko::core::spawn_logged on a strand of executor() (several workers run the io_context).
// current() is the runtime whose body, worker or blocking thread the calling thread runs (null
// elsewhere, the stack's pool threads included); rt::spawn(task) spawns on it.
// Destroying a runtime (never from one of its own threads) aborts every task spawned on it,
// lets them end (at most 2 s; a task still running then is finished as aborted, so no joiner
// waits for ever), then stops the io_context and joins every thread; a blocking function that
// already started runs to its end first.
// Thread safety: spawn, spawn_blocking and executor may be called from any thread; block_on
// from any thread that is not one of this runtime's.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/result.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/task_handle.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace velko::rt {

namespace asio = qurel::asio;

class Runtime {
 public:
  // Errors: a thread that could not be started ("could not start thread {name}-{n}: {cause}"),
  // after the threads already started were joined.
  static qurel::QResult<std::unique_ptr<Runtime>> multi_thread(std::string name, std::size_t workers = 0);
  static qurel::QResult<std::unique_ptr<Runtime>> current_thread(std::string name);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  const std::string& name() const;

  // Runs `body` to its end on the calling thread and returns its value; an exception escaping
  // it is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
      run_body(std::move(body));
    } else {
      std::optional<T> value;
      run_body(store(std::move(body), value));
      return std::move(*value);
    }
  }

  // Runs `task` on this runtime (its workers, or the block_on context of a current-thread
  // runtime). The task starts from the runtime's queue, never inside this call.
  template <class T>
  qurel::runtime::TaskHandle<T> spawn(asio::awaitable<T> task) {
    auto handle = qurel::runtime::spawn(name(), executor(), std::move(task));
    track(handle.core());
    return handle;
  }

  // Runs the blocking function `f` on the runtime's blocking threads. abort() before it starts
  // skips it; a started function runs to its end. A job no thread could take fails the task.
  template <class F>
  auto spawn_blocking(F f) {
    auto handle = qurel::runtime::spawn_blocking(
        name(), [this](std::move_only_function<void()> job) { post_blocking(std::move(job)); }, std::move(f));
    track(handle.core());
    return handle;
  }

  // Where spawn() puts tasks: what is posted there runs on the runtime.
  asio::io_context::executor_type executor() const;

 private:
  struct State;
  explicit Runtime(std::unique_ptr<State> state);

  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
  }

  void run_body(asio::awaitable<void> body);
  void track(std::shared_ptr<qurel::runtime::detail::TaskCore> task);
  // Throws std::system_error when no blocking thread exists and none could be started.
  void post_blocking(std::move_only_function<void()> job);

  std::unique_ptr<State> state_;
};

// The runtime the calling thread runs; null elsewhere.
Runtime* current();

// Spawns `task` on the calling runtime, which must exist.
template <class T>
qurel::runtime::TaskHandle<T> spawn(asio::awaitable<T> task) {
  Runtime* runtime = current();
  QUREL_ASSERT(runtime != nullptr, "spawning on the calling runtime from a thread that runs one");
  return runtime->spawn(std::move(task));
}

}  // namespace velko::rt
