#include <velko/core/spawn_logged.hpp>

#include <qurel/log/log.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/task/task_tracker.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <string>

namespace velko::core {

namespace asio = qurel::asio;

namespace detail {

struct SpawnedTask {
  explicit SpawnedTask(asio::any_io_executor executor) : executor(std::move(executor)) {}

  const asio::any_io_executor executor;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  // Touched only on the executor.
  asio::cancellation_signal cancel;
  std::optional<qurel::task::TaskTracker::Token> token;
};

namespace spawn_logged {

// What escaped the task, when it is a failure rather than the end of an abort.
std::optional<std::string> failure_of(const std::exception_ptr& escaped, bool abort_requested) {
  try {
    std::rethrow_exception(escaped);
  } catch (const qurel::runtime::TaskAborted&) {
  } catch (const boost::system::system_error& e) {
    if (!abort_requested && e.code() != asio::error::operation_aborted) return e.what();
  } catch (const std::exception& e) {
    if (!abort_requested) return e.what();
  } catch (...) {
    if (!abort_requested) return std::string("unknown exception");
  }
  return std::nullopt;
}

}  // namespace spawn_logged
}  // namespace detail

SpawnHandle spawn_logged(asio::any_io_executor executor, asio::awaitable<void> task,
                         const qurel::task::TaskTracker* tracker) {
  auto spawned = std::make_shared<detail::SpawnedTask>(executor);
  if (tracker != nullptr) spawned->token.emplace(tracker->track());
  asio::co_spawn(std::move(executor), std::move(task),
                 asio::bind_cancellation_slot(spawned->cancel.slot(), [spawned](std::exception_ptr escaped) {
                   if (escaped) {
                     if (auto failure = detail::spawn_logged::failure_of(escaped, spawned->abort_requested)) {
                       QLOG(error, "velko_core::task", "A task failed: {}", *failure);
                     } else {
                       QLOG(debug, "velko_core::task", "A task was aborted");
                     }
                   }
                   spawned->finished = true;
                   spawned->token.reset();
                 }));
  return SpawnHandle(std::move(spawned));
}

void SpawnHandle::abort() const {
  if (!task_) return;
  task_->abort_requested = true;
  asio::post(task_->executor, [task = task_] {
    if (!task->finished) task->cancel.emit(asio::cancellation_type::terminal);
  });
}

bool SpawnHandle::is_finished() const { return task_ && task_->finished; }

}  // namespace velko::core
