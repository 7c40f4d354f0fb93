#include <velko/rt/panic_text.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/log/log.hpp>
#include <qurel/runtime/blocking_section.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace velko::rt {

namespace sync = qurel::sync;

namespace detail::runtime {

constexpr auto kDrainBound = std::chrono::seconds(2);
constexpr auto kDrainSlice = std::chrono::milliseconds(10);
constexpr std::size_t kMaxBlockingThreads = 64;
constexpr std::size_t kFirstPrune = 64;

thread_local Runtime* tl_current = nullptr;

// Makes `runtime` the calling thread's current one for a scope.
class CurrentScope {
 public:
  explicit CurrentScope(Runtime* runtime) : previous_(tl_current) { tl_current = runtime; }
  ~CurrentScope() { tl_current = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Runtime* previous_;
};

// Starts a thread named `name` (the OS name cut to 15 bytes) that runs `body` as a thread of
// `runtime`: current() is `runtime` there, and whatever escapes `body` is logged, never ends
// the process. The name is set before this returns, so a runtime's threads all show theirs
// once it is made. Throws std::system_error when the thread cannot be started.
template <class Body>
std::thread start_thread(Runtime* runtime, std::string name, Body body) {
  const std::string os_name = name.substr(0, 15);
  std::thread thread([runtime, name = std::move(name), body = std::move(body)]() mutable {
    CurrentScope current(runtime);
    try {
      body(name);
    } catch (...) {
      QLOG(error, "velko_network::rt", "Thread {} ended by an exception: {}", name, panic_text(std::current_exception()));
    }
  });
  pthread_setname_np(thread.native_handle(), os_name.c_str());
  return thread;
}

// The runtime's threads for blocking functions, started on demand and kept until shut_down().
class BlockingPool {
 public:
  BlockingPool(Runtime* runtime, std::string_view name) : runtime_(runtime), name_(name) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job) {
    sync::UniqueMutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0 || threads_.size() >= kMaxBlockingThreads || stopping_) {
      job_ready_.notify_one();
      return;
    }
    const std::string name = fmt::format("{}-blocking-{}", name_, threads_.size());
    try {
      threads_.push_back(start_thread(runtime_, name, [this](const std::string&) { run(); }));
    } catch (const std::system_error& e) {
      if (!threads_.empty()) {
        // The threads there are take the job in turn.
        QLOG(warn, "velko_network::rt", "Could not start thread {}: {}; the blocking job waits for a busy thread", name,
             e.what());
        return;
      }
      jobs_.pop_back();
      throw std::system_error(e.code(), fmt::format("could not start thread {}", name));
    }
  }

  // Lets the queued jobs run (an aborted one ends at once) and joins the threads; a running
  // job runs to its end first.
  void shut_down() {
    std::vector<std::thread> threads;
    {
      sync::MutexLock lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    job_ready_.notify_all();
    for (auto& thread : threads) thread.join();
  }

 private:
  void run() {
    sync::UniqueMutexLock lock(mutex_);
    for (;;) {
      ++idle_;
      while (!stopping_ && jobs_.empty()) job_ready_.wait(lock.native());
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  Runtime* const runtime_;
  const std::string_view name_;
  sync::RawMutex mutex_;
  std::condition_variable job_ready_;
  std::deque<std::move_only_function<void()>> jobs_ QUREL_GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ QUREL_GUARDED_BY(mutex_);
  std::size_t idle_ QUREL_GUARDED_BY(mutex_) = 0;
  bool stopping_ QUREL_GUARDED_BY(mutex_) = false;
};

using Task = std::shared_ptr<qurel::runtime::detail::TaskCore>;

}  // namespace detail::runtime

using detail::runtime::CurrentScope;
using detail::runtime::Task;

struct Runtime::State {
  State(Runtime* runtime, std::string name, bool current_thread)
      : name(std::move(name)), current_thread(current_thread), blocking(runtime, this->name) {}

  // Constant after construction.
  const std::string name;
  const bool current_thread;
  // Run by the workers (multi-thread), or by block_on and the destructor (current-thread).
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  detail::runtime::BlockingPool blocking;
  // Every task spawned here whose state may still be alive (a handle may hold it); pruned of the
  // expired ones as it grows.
  sync::RawMutex tasks_mutex;
  std::vector<std::weak_ptr<qurel::runtime::detail::TaskCore>> tasks QUREL_GUARDED_BY(tasks_mutex);
  std::size_t prune_at QUREL_GUARDED_BY(tasks_mutex) = detail::runtime::kFirstPrune;
  bool closing QUREL_GUARDED_BY(tasks_mutex) = false;
};

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

qurel::QResult<std::unique_ptr<Runtime>> Runtime::multi_thread(std::string name, std::size_t workers) {
  if (workers == 0) workers = std::max(1U, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime(nullptr));
  runtime->state_ = std::make_unique<State>(runtime.get(), std::move(name), false);
  State& state = *runtime->state_;
  state.work.emplace(state.io.get_executor());
  for (std::size_t n = 0; n < workers; ++n) {
    const std::string thread_name = fmt::format("{}-{}", state.name, n);
    try {
      state.workers.push_back(detail::runtime::start_thread(runtime.get(), thread_name, [&io = state.io](const std::string& full_name) {
        while (!io.stopped()) {
          try {
            io.run();
          } catch (...) {
            QLOG(error, "velko_network::rt", "A handler on {} threw: {}", full_name, panic_text(std::current_exception()));
          }
        }
      }));
    } catch (const std::system_error& e) {
      QLOG(error, "velko_network::rt", "Runtime {}: could not start thread {} of {}: {}", state.name, n + 1, workers,
           e.what());
      return std::unexpected(qurel::QError(fmt::format("could not start thread {}: {}", thread_name, e.what())));
    }
  }
  return runtime;
}

qurel::QResult<std::unique_ptr<Runtime>> Runtime::current_thread(std::string name) {
  std::unique_ptr<Runtime> runtime(new Runtime(nullptr));
  runtime->state_ = std::make_unique<State>(runtime.get(), std::move(name), true);
  return runtime;
}

Runtime::~Runtime() {
  if (!state_) return;
  QUREL_ASSERT(current() != this, "a runtime is not destroyed on one of its own threads or inside its own block_on");
  State& state = *state_;
  std::vector<Task> pending;
  {
    sync::MutexLock lock(state.tasks_mutex);
    state.closing = true;
    for (auto& weak : state.tasks) {
      if (auto task = weak.lock(); task && !task->is_finished()) pending.push_back(std::move(task));
    }
  }
  for (auto& task : pending) task->abort();
  const auto deadline = std::chrono::steady_clock::now() + detail::runtime::kDrainBound;
  const auto unfinished = [&] {
    return std::any_of(pending.begin(), pending.end(), [](const Task& task) { return !task->is_finished(); });
  };
  if (state.current_thread) {
    CurrentScope current(this);
    qurel::runtime::CurrentThreadScope scope;
    state.io.restart();
    while (unfinished() && std::chrono::steady_clock::now() < deadline) state.io.run_one_for(detail::runtime::kDrainSlice);
  } else {
    for (auto& task : pending) task->wait_until(deadline);
  }
  std::size_t stuck = 0;
  for (auto& task : pending) {
    if (!task->is_finished()) {
      ++stuck;
      task->finish(nullptr);  // abort was requested: joiners see it aborted
    }
  }
  if (stuck > 0) {
    QLOG(warn, "velko_network::rt", "Runtime {}: {} tasks did not end within {} s of their abort; finished as aborted",
         state.name, stuck, std::chrono::seconds(detail::runtime::kDrainBound).count());
  }
  state.work.reset();
  state.io.stop();
  for (auto& worker : state.workers) worker.join();
  state.blocking.shut_down();
  // Handles may outlive the io_context: their tasks let go of it now that no thread runs it. A
  // task spawned during the shutdown never ran: it ends as aborted.
  sync::MutexLock lock(state.tasks_mutex);
  for (auto& weak : state.tasks) {
    if (auto task = weak.lock()) {
      if (!task->is_finished()) task->finish(nullptr);
      task->detach_executor();
    }
  }
}

const std::string& Runtime::name() const { return state_->name; }

asio::io_context::executor_type Runtime::executor() const { return state_->io.get_executor(); }

void Runtime::track(Task task) {
  State& state = *state_;
  bool closing = false;
  {
    sync::MutexLock lock(state.tasks_mutex);
    if (state.tasks.size() >= state.prune_at) {
      std::erase_if(state.tasks, [](const auto& weak) { return weak.expired(); });
      state.prune_at = std::max(detail::runtime::kFirstPrune, state.tasks.size() * 2);
    }
    state.tasks.push_back(task);
    closing = state.closing;
  }
  if (closing) task->abort();  // spawned while the runtime goes: it must not outlive the runtime
}

void Runtime::post_blocking(std::move_only_function<void()> job) { state_->blocking.post(std::move(job)); }

namespace detail::runtime {

// Runs `body` on `io` from the calling thread until the body ends, then rethrows what escaped
// it.
void drive(asio::io_context& io, asio::awaitable<void> body) {
  struct Outcome {
    bool done = false;
    std::exception_ptr failure;
  };
  // Shared with the completion: on a current-thread runtime the io_context outlives this call.
  auto outcome = std::make_shared<Outcome>();
  auto work = asio::make_work_guard(io);
  io.restart();
  asio::co_spawn(io, std::move(body), [outcome, &io](std::exception_ptr failure) {
    outcome->done = true;
    outcome->failure = failure;
    io.stop();
  });
  while (!outcome->done) {
    try {
      io.run();
    } catch (...) {
      QLOG(error, "velko_network::rt", "A handler inside block_on threw: {}", panic_text(std::current_exception()));
    }
    if (!outcome->done) io.restart();
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
}

}  // namespace detail::runtime

void Runtime::run_body(asio::awaitable<void> body) {
  QUREL_ASSERT(current() != this, "block_on is not called from one of the runtime's own threads or its own body");
  CurrentScope current(this);
  if (state_->current_thread) {
    qurel::runtime::CurrentThreadScope scope;
    detail::runtime::drive(state_->io, std::move(body));
  } else {
    asio::io_context local;
    detail::runtime::drive(local, std::move(body));
  }
}

Runtime* current() { return detail::runtime::tl_current; }

}  // namespace velko::rt
