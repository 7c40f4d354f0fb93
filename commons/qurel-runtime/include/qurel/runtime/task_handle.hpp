// TaskHandle<T>: the join handle of a task spawned on a runtime pool (runtime.hpp). join() or
// wait() gives the task's value once, or a JoinError when the task failed (an exception
// escaped it) or was aborted. Dropping the handle detaches the task: it runs on. abort()
// cancels the task at its current co_await, as Asio cancels an operation.
// Thread safety: a handle belongs to one owner; abort() and is_finished() may race with the task.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/result.hpp>
#include <qurel/runtime/blocking_section.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qurel::runtime {

// The error kind of a task that did not complete normally.
struct JoinError {
  enum class Reason { failed, aborted };
  Reason reason;
  // For `failed`: what the escaped exception said.
  std::string detail;
};

// Thrown inside a task to end it as aborted (the racing forms of the task library do).
struct TaskAborted : std::exception {
  const char* what() const noexcept override { return "task aborted"; }
};

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// The untyped part of a task's shared state: completion, waiters and abort.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  using Clock = std::chrono::steady_clock;

  // `pool` names the task in log lines: a pool's name, or the label of a task spawned on an
  // io_context of the caller's own (kept as a copy).
  explicit TaskCore(std::string_view pool) : pool_(pool) {}
  virtual ~TaskCore() = default;

  // Set once by spawn, before the task starts; blocking tasks have none.
  void bind(Strand strand) {
    sync::MutexLock lock(mutex_);
    strand_.emplace(std::move(strand));
  }
  asio::cancellation_slot abort_slot() { return abort_signal_.slot(); }

  // Ends the task: records `failure` (if any) and wakes every joiner. On the task's strand, or,
  // for a task its io_context's owner gives up on, anywhere (a second call only adds nothing).
  void finish(std::exception_ptr failure);

  // Lets go of the task's executor (its strand, and the cancellation handler the spawn left in
  // the abort slot), so that this state may outlive the io_context: for the owner of an
  // io_context of its own that goes away, once no thread runs that io_context any more. An
  // abort() from then on only records the request.
  void detach_executor();

  bool is_finished() const;
  bool abort_requested() const;
  void abort();

  // Blocks until the task ended or `deadline` passed: true when it ended. No blocking-section
  // bookkeeping here: callers decide.
  bool wait_until(std::optional<Clock::time_point> deadline);
  // Suspends until the task ended. Cancellation: throws operation_aborted.
  asio::awaitable<void> wait_async();

 protected:
  // The outcome; valid once finished.
  std::optional<JoinError> join_error() const QUREL_REQUIRES(mutex_);
  std::exception_ptr failure() const QUREL_REQUIRES(mutex_) { return failure_; }

  mutable sync::RawMutex mutex_;

 private:
  const std::string pool_;
  // Used with mutex_ held.
  sync::WaitQueue waiters_;
  bool finished_ QUREL_GUARDED_BY(mutex_) = false;
  bool abort_requested_ QUREL_GUARDED_BY(mutex_) = false;
  std::exception_ptr failure_ QUREL_GUARDED_BY(mutex_);
  // Touched only on the task's strand (and by detach_executor, when no strand runs).
  asio::cancellation_signal abort_signal_;
  std::optional<Strand> strand_ QUREL_GUARDED_BY(mutex_);
};

template <class T>
class TaskState : public TaskCore {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using TaskCore::TaskCore;

  void set_value(Stored value) {
    sync::MutexLock lock(mutex_);
    value_.emplace(std::move(value));
  }

  // The result, taken once, after the task finished.
  QResult<T> take_result() {
    sync::MutexLock lock(mutex_);
    QUREL_ASSERT(!taken_, "a task's result is taken once");
    taken_ = true;
    if (!value_) {
      return std::unexpected(QError::of(*join_error()));
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value_);
    }
  }

  // The value, or the task's own exception rethrown (for block_in_place).
  T take_or_rethrow() {
    std::exception_ptr failure;
    {
      sync::MutexLock lock(mutex_);
      failure = TaskCore::failure();
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    auto result = take_result();
    if (!result) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*result);
    }
  }

 private:
  std::optional<Stored> value_ QUREL_GUARDED_BY(mutex_);
  bool taken_ QUREL_GUARDED_BY(mutex_) = false;
};

// The coroutine that runs a task's future and records its outcome in `state`. The future
// starts from the strand's queue, never inside spawn(): starting a task on the spawner's own
// worker would otherwise run it there at once, under whatever lock the spawner holds.
template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> future) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(future);
    state->set_value(std::monostate{});
  } else {
    state->set_value(co_await std::move(future));
  }
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;  // no task
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_finished() const { return state_->is_finished(); }

  // Cancels the task at its current (or next) co_await; it then ends as aborted unless it
  // already produced its value. No effect on a finished task.
  void abort() const { state_->abort(); }

  // Waits for the task to end and gives its result; call once. Cancellation: throws
  // operation_aborted, the task runs on.
  asio::awaitable<QResult<T>> join() {
    auto state = state_;
    co_await state->wait_async();
    co_return state->take_result();
  }

  // Blocks the calling thread (a blocking section) until the task ends; gives its result;
  // call once.
  QResult<T> wait() {
    return blocking_section([&] {
      state_->wait_until(std::nullopt);
      return state_->take_result();
    });
  }

  // The untyped state, for holders that only wait for the end (TerminatableTask).
  std::shared_ptr<detail::TaskCore> core() const { return state_; }
  const std::shared_ptr<detail::TaskState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace qurel::runtime

template <>
struct fmt::formatter<qurel::runtime::JoinError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::runtime::JoinError& error, FormatContext& ctx) const {
    if (error.reason == qurel::runtime::JoinError::Reason::aborted) {
      return fmt::formatter<std::string_view>::format("task was aborted", ctx);
    }
    return fmt::formatter<std::string_view>::format(fmt::format("task failed: {}", error.detail), ctx);
  }
};
