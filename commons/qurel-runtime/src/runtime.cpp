#include <qurel/runtime/runtime.hpp>

#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime_config.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qurel::runtime {

namespace {

constexpr auto kStandInSlice = std::chrono::milliseconds(10);
constexpr auto kExitJoinBound = std::chrono::seconds(2);

class Pool;
struct Lane;

// The pool whose io_context this thread runs (a worker or a stand-in), if any, and that
// io_context's lane.
thread_local Pool* tl_pool = nullptr;
thread_local Lane* tl_lane = nullptr;
// Set while this thread drives a current-thread runtime.
thread_local bool tl_current_thread = false;
// Set by the exit hook: from then on no blocking section may start.
std::atomic<bool> g_exited{false};

// One worker's io_context, run by that worker alone (and by a stand-in while the worker is
// in a blocking section). A completion runs on the thread whose poll found it: with several
// threads on one io_context, the thread that polled would hand the reactor to another one
// and wake it, a signal and a task switch per completion. No concurrency hint of 1: that
// would keep what a blocked worker posts in its private queue, out of its stand-in's reach.
struct Lane {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // The long-lived loops placed here (loop_placement.hpp).
  std::size_t loops = 0;
};

class Pool {
 public:
  Pool(QRuntime id, PoolConfig config) : name_(name(id)), config_(config) {
    // At least one lane, so that the pool has an executor even without threads (after exit).
    const std::size_t lanes = std::max<std::size_t>(config_.threads, 1);
    for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
    sync::MutexLock lock(mutex_);
    for (std::size_t i = 0; i < config_.threads; ++i) {
      start_thread([this, lane = lanes_[i].get()] {
        tl_pool = this;
        tl_lane = lane;
        run_worker(*lane);
      });
    }
  }

  // The lanes in turn: tasks spread over the workers.
  Lane& next_lane() { return *lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]; }

  // The lane holding the fewest loops, now holding one more; ties go to the lanes in turn.
  Lane& hold_lane_for_loop() {
    sync::MutexLock lock(loops_mutex_);
    const std::size_t start = next_loop_lane_++;
    Lane* best = nullptr;
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      Lane& lane = *lanes_[(start + i) % lanes_.size()];
      if (best == nullptr || lane.loops < best->loops) best = &lane;
    }
    ++best->loops;
    return *best;
  }
  void release_loop(Lane& lane) {
    sync::MutexLock lock(loops_mutex_);
    --lane.loops;
  }

  void post_blocking(std::move_only_function<void()> job) {
    sync::MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_blocking_ == 0 && blocking_threads_ < config_.blocking_threads && !stopping_) {
      ++blocking_threads_;
      start_thread([this] { run_blocking(); });
    } else {
      job_ready_.notify_one();
    }
  }

  // Starts a thread named "<pool>-<n>" that runs `body`. The name is set before this
  // returns, so it is visible as soon as the thread exists.
  template <class Body>
  std::thread spawn_named(Body body) {
    const auto number = next_thread_number_.fetch_add(1);
    std::thread thread(std::move(body));
    const std::string thread_name = fmt::format("{}-{}", name_, number);
    pthread_setname_np(thread.native_handle(), thread_name.substr(0, 15).c_str());
    return thread;
  }

  // Stops the pool and joins its threads, waiting at most until `deadline`; threads still
  // busy then are left to the end of the process.
  void shut_down(std::chrono::steady_clock::time_point deadline) {
    for (auto& lane : lanes_) {
      lane->guard.reset();
      lane->io.stop();
    }
    sync::UniqueMutexLock lock(mutex_);
    stopping_ = true;
    job_ready_.notify_all();
    const bool all_ended =
        thread_ended_.wait_until(lock.native(), deadline, [&]() QUREL_REQUIRES(mutex_) { return live_threads_ == 0; });
    auto threads = std::move(threads_);
    lock.unlock();
    for (auto& thread : threads) {
      if (all_ended && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    if (!all_ended) {
      QLOG(warn, "qurel::runtime", "Pool {} still had busy threads at exit; left them running", name_);
    }
  }

 private:
  template <class Body>
  void start_thread(Body body) QUREL_REQUIRES(mutex_) {
    ++live_threads_;
    threads_.push_back(spawn_named([this, body = std::move(body)]() mutable {
      body();
      sync::MutexLock lock(mutex_);
      --live_threads_;
      thread_ended_.notify_all();
    }));
  }

  void run_worker(Lane& lane) {
    while (!lane.io.stopped()) {
      try {
        lane.io.run();
      } catch (const std::exception& e) {
        QLOG(error, "qurel::runtime", "A handler on pool {} threw: {}", name_, e.what());
      }
    }
  }

  void run_blocking() {
    sync::UniqueMutexLock lock(mutex_);
    for (;;) {
      ++idle_blocking_;
      job_ready_.wait(lock.native(), [&]() QUREL_REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
      --idle_blocking_;
      if (stopping_) {
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Constant after construction.
  const std::string_view name_;
  const PoolConfig config_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_lane_{0};
  // Guards the lanes' loop counts.
  sync::RawMutex loops_mutex_;
  std::size_t next_loop_lane_ QUREL_GUARDED_BY(loops_mutex_) = 0;
  std::atomic<unsigned> next_thread_number_{0};
  sync::RawMutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable thread_ended_;
  std::vector<std::thread> threads_ QUREL_GUARDED_BY(mutex_);
  std::size_t live_threads_ QUREL_GUARDED_BY(mutex_) = 0;
  std::deque<std::move_only_function<void()>> jobs_ QUREL_GUARDED_BY(mutex_);
  std::size_t blocking_threads_ QUREL_GUARDED_BY(mutex_) = 0;
  std::size_t idle_blocking_ QUREL_GUARDED_BY(mutex_) = 0;
  bool stopping_ QUREL_GUARDED_BY(mutex_) = false;
};

// The pools, built on first use and never destroyed: the exit hook stops them instead, so
// no pool is torn down during static destruction while a thread still runs in it.
struct Pools {
  sync::RawMutex mutex;
  std::optional<RuntimeConfig> config QUREL_GUARDED_BY(mutex);
  std::array<std::atomic<Pool*>, kAllPools.size()> built{};
};

Pools& pools() {
  static auto* registry = new Pools();  // never destroyed, see above
  return *registry;
}

void shut_down_at_exit() {
  if (g_exited.exchange(true)) {
    return;  // registered more than once (stop_pools_first_at_exit): the first run did it
  }
  auto& registry = pools();
  const auto deadline = std::chrono::steady_clock::now() + kExitJoinBound;
  for (auto& slot : registry.built) {
    if (auto* pool = slot.load()) {
      pool->shut_down(deadline);
    }
  }
}

Pool& pool_of(QRuntime id) {
  auto& registry = pools();
  auto& slot = registry.built[static_cast<std::size_t>(id)];
  if (auto* pool = slot.load(std::memory_order_acquire)) {
    return *pool;
  }
  sync::MutexLock lock(registry.mutex);
  if (auto* pool = slot.load(std::memory_order_relaxed)) {
    return *pool;
  }
  if (!registry.config) {
    registry.config = runtime_config_from_environment();
    // Logging is built before the hook is registered, so it is torn down after the hook
    // stopped the threads that log.
    (void)log::logger_for("qurel::runtime");
    std::atexit(shut_down_at_exit);
  }
  auto config = (*registry.config)[id];
  if (g_exited.load()) {
    config = {.threads = 0, .blocking_threads = 0};  // too late to start threads: nothing would join them
  }
  auto* pool = new Pool(id, config);
  slot.store(pool, std::memory_order_release);
  return *pool;
}

}  // namespace

asio::io_context::executor_type executor(QRuntime pool) { return pool_of(pool).next_lane().io.get_executor(); }

namespace detail {

// A lane's hold for one loop. Pools and their lanes are never destroyed, so the pointers stay valid.
struct LaneHold {
  LaneHold(Pool& pool, Lane& lane) : pool(pool), lane(lane) {}
  ~LaneHold() { pool.release_loop(lane); }
  LaneHold(const LaneHold&) = delete;
  LaneHold& operator=(const LaneHold&) = delete;

  Pool& pool;
  Lane& lane;
};

}  // namespace detail

const detail::LaneHold& hold_of(const LoopPlacement& placement) { return *placement.hold_; }

LoopPlacement place_loop(QRuntime pool) {
  Pool& p = pool_of(pool);
  return LoopPlacement(pool, std::make_shared<const detail::LaneHold>(p, p.hold_lane_for_loop()));
}

asio::io_context::executor_type executor(const LoopPlacement& placement) {
  return hold_of(placement).lane.io.get_executor();
}

asio::io_context* worker_context() { return tl_lane != nullptr ? &tl_lane->io : nullptr; }

bool pools_shut_down() { return g_exited.load(); }

void stop_pools_first_at_exit() {
  auto& registry = pools();
  sync::MutexLock lock(registry.mutex);
  if (registry.config) {
    std::atexit(shut_down_at_exit);
  }
}

namespace detail {

void post_blocking(QRuntime pool, std::move_only_function<void()> job) { pool_of(pool).post_blocking(std::move(job)); }

// A thread that runs the blocked worker's io_context while the worker blocks. When the
// section ends, the stand-in finishes the handler it is running (if any) and leaves on its
// own: the worker goes on at once, beside it. Waiting for it instead could wait forever: the
// handler it runs may itself wait for the worker, as a push into a queue waits for the lock
// that the worker held through its own wait for that queue (pipeline/stage.hpp in the
// transport). Tasks are on strands, so two threads on one lane never run one task's steps at
// once; the pools and lanes are never destroyed, so a stand-in never outlives what it runs.
struct BlockingSection::StandIn {
  StandIn(Pool& pool, Lane& lane) : lane(lane), done(std::make_shared<std::atomic<bool>>(false)) {
    pool.spawn_named([done = done, &pool, &lane] {
          tl_pool = &pool;
          tl_lane = &lane;
          while (!done->load(std::memory_order_acquire) && !lane.io.stopped()) {
            lane.io.run_one_for(kStandInSlice);
          }
        }).detach();
  }
  ~StandIn() {
    done->store(true, std::memory_order_release);
    // Wakes a stand-in idle in its slice, so that it leaves at once rather than when the slice
    // runs out. The no-op is harmless to whichever thread runs it.
    asio::post(lane.io, [] {});
  }

  Lane& lane;
  std::shared_ptr<std::atomic<bool>> done;
};

BlockingSection::BlockingSection() {
  QUREL_ASSERT(!tl_current_thread, kBlockOnCurrentThreadMessage);
  if (g_exited.load()) throw PoolsShutDown();
  if (tl_pool != nullptr && tl_lane != nullptr) {
    stand_in_ = std::make_unique<StandIn>(*tl_pool, *tl_lane);
  }
}

BlockingSection::~BlockingSection() = default;

void TaskCore::finish(std::exception_ptr failure) {
  sync::MutexLock lock(mutex_);
  if (failure && !failure_) {
    failure_ = failure;
  }
  finished_ = true;
  if (failure_) {
    auto error = join_error();
    if (error->reason == JoinError::Reason::failed) {
      QLOG(error, "qurel::runtime", "A task on pool {} failed: {}", pool_, error->detail);
    } else {
      QLOG(debug, "qurel::runtime", "A task on pool {} was aborted", pool_);
    }
  }
  waiters_.wake_all();
}

std::optional<JoinError> TaskCore::join_error() const {
  if (!failure_) {
    if (abort_requested_) {
      return JoinError{.reason = JoinError::Reason::aborted, .detail = {}};
    }
    return std::nullopt;
  }
  try {
    std::rethrow_exception(failure_);
  } catch (const TaskAborted&) {
  } catch (const boost::system::system_error& e) {
    if (!abort_requested_ && e.code() != asio::error::operation_aborted) {
      return JoinError{.reason = JoinError::Reason::failed, .detail = e.what()};
    }
  } catch (const std::exception& e) {
    if (!abort_requested_) {
      return JoinError{.reason = JoinError::Reason::failed, .detail = e.what()};
    }
  } catch (...) {
    if (!abort_requested_) {
      return JoinError{.reason = JoinError::Reason::failed, .detail = "unknown exception"};
    }
  }
  return JoinError{.reason = JoinError::Reason::aborted, .detail = {}};
}

bool TaskCore::is_finished() const {
  sync::MutexLock lock(mutex_);
  return finished_;
}

bool TaskCore::abort_requested() const {
  sync::MutexLock lock(mutex_);
  return abort_requested_;
}

void TaskCore::abort() {
  sync::MutexLock lock(mutex_);
  if (finished_ || abort_requested_) {
    return;
  }
  abort_requested_ = true;
  if (strand_) {
    // The signal belongs to the task's strand: emitting it there cannot race the task's steps.
    // Posted under the lock, so that detach_executor() cannot take the strand away meanwhile;
    // a post never runs the function inline.
    asio::post(*strand_, [self = shared_from_this()] {
      if (!self->is_finished()) {
        self->abort_signal_.emit(asio::cancellation_type::terminal);
      }
    });
  }
}

void TaskCore::detach_executor() {
  std::optional<Strand> strand;
  {
    sync::MutexLock lock(mutex_);
    strand.swap(strand_);
  }
  abort_signal_.slot().clear();
}

bool TaskCore::wait_until(std::optional<Clock::time_point> deadline) {
  sync::WaitQueue::Lock lock(mutex_);
  while (!finished_) {
    if (!deadline) {
      waiters_.wait(lock);
    } else if (!waiters_.wait_until(lock, *deadline)) {
      return finished_;
    }
  }
  return true;
}

asio::awaitable<void> TaskCore::wait_async() {
  auto self = shared_from_this();
  auto ec = co_await waiters_.async_wait(mutex_, self, [&]() QUREL_REQUIRES(mutex_) { return finished_; });
  if (ec) {
    throw boost::system::system_error(ec);
  }
}

}  // namespace detail

CurrentThreadScope::CurrentThreadScope() : previous_(tl_current_thread) { tl_current_thread = true; }
CurrentThreadScope::~CurrentThreadScope() { tl_current_thread = previous_; }

}  // namespace qurel::runtime
