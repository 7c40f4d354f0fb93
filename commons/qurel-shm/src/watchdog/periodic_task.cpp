#include <qurel/shm/periodic_task.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include "shm_log.hpp"

#include <optional>
#include <system_error>

namespace qurel::shm {
namespace {

std::atomic<SetSchedParamFn> g_periodic_setschedparam{nullptr};

int periodic_setschedparam(pthread_t thread, int policy, const sched_param* param) {
  if (auto* fn = g_periodic_setschedparam.load(std::memory_order_acquire)) {
    return fn(thread, policy, param);
  }
  return ::pthread_setschedparam(thread, policy, param);
}

// Real-time FIFO at its lowest priority; when refused, the highest of 98..0 that the current
// policy's range holds and that is accepted. The thread runs either way.
void raise_periodic_priority(const std::string& name) {
  const pthread_t self = ::pthread_self();
  sched_param fifo{};
  fifo.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  const int refused = periodic_setschedparam(self, SCHED_FIFO, &fifo);
  if (refused == 0) {
    return;
  }
  int policy = SCHED_OTHER;
  sched_param current{};
  (void)::pthread_getschedparam(self, &policy, &current);
  const int lowest = ::sched_get_priority_min(policy);
  const int highest = ::sched_get_priority_max(policy);
  std::optional<int> accepted;
  for (int value = 98; value >= 0; --value) {
    if (value < lowest || value > highest) {
      continue;
    }
    sched_param param{};
    param.sched_priority = value;
    if (periodic_setschedparam(self, policy, &param) == 0) {
      accepted = value;
      break;
    }
  }
  SHM_LOG(warn, periodic_task,
          "{:?}: error setting scheduling priority for thread: {}, will run with {}This is not an hard error and it "
          "can be safely ignored under normal operating conditions. Though the SHM subsystem may experience some "
          "timeouts in case of an heavy congested system where this watchdog thread may not be scheduled at the "
          "required frequency.",
          name, std::error_code(refused, std::system_category()).message(),
          accepted ? fmt::format("priority {}. ", *accepted) : std::string());
}

}  // namespace

void set_schedparam_for_tests(SetSchedParamFn fn) { g_periodic_setschedparam.store(fn, std::memory_order_release); }

void Waker::wake() {
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  {
    sync::MutexLock lock(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

Waker::Outcome Waker::wait_until(std::chrono::steady_clock::time_point deadline) {
  sync::UniqueMutexLock lock(mutex_);
  cv_.wait_until(lock.native(), deadline, [&]() QUREL_REQUIRES(mutex_) { return pending_ || stopped_; });
  if (stopped_) {
    return Outcome::stopped;
  }
  if (pending_) {
    pending_ = false;
    return Outcome::woken;
  }
  return Outcome::timeout;
}

void Waker::stop() {
  {
    sync::MutexLock lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Waker::stopped() const {
  sync::MutexLock lock(mutex_);
  return stopped_;
}

// What the thread owns, shared with the task so that a thread that outlives its bounded
// join still touches only live memory.
struct PeriodicTask::Shared {
  std::string name;
  std::chrono::nanoseconds period;
  std::function<void()> body;
  std::function<void()> wake_work;
  std::atomic<std::uint64_t> runs{0};
  sync::RawMutex done_mutex;
  std::condition_variable done_cv;
  bool done QUREL_GUARDED_BY(done_mutex) = false;
};

PeriodicTask::PeriodicTask(std::string name, std::chrono::nanoseconds period, std::function<void()> body,
                           std::function<void()> wake_work)
    : waker_(std::make_shared<Waker>()), shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->period = period;
  shared_->body = std::move(body);
  shared_->wake_work = std::move(wake_work);
  thread_ = std::thread([shared = shared_, waker = waker_] {
    (void)::pthread_setname_np(::pthread_self(), shared->name.substr(0, 15).c_str());
    raise_periodic_priority(shared->name);
    while (!waker->stopped()) {
      const auto start = std::chrono::steady_clock::now();
      shared->body();
      shared->runs.fetch_add(1, std::memory_order_relaxed);
      const auto deadline = start + shared->period;
      if (std::chrono::steady_clock::now() >= deadline) {
        SHM_LOG(error, periodic_task, "{:?}: timer overrun", shared->name);
        continue;
      }
      while (waker->wait_until(deadline) == Waker::Outcome::woken) {
        shared->wake_work();
        if (std::chrono::steady_clock::now() >= deadline) {
          break;
        }
      }
    }
    // Release what the body holds (segments, descriptors) before reporting the end.
    shared->body = nullptr;
    shared->wake_work = nullptr;
    {
      sync::MutexLock lock(shared->done_mutex);
      shared->done = true;
    }
    shared->done_cv.notify_all();
  });
}

PeriodicTask::~PeriodicTask() {
  waker_->stop();
  bool done = false;
  {
    sync::UniqueMutexLock lock(shared_->done_mutex);
    done = shared_->done_cv.wait_for(lock.native(), 2 * shared_->period,
                                     [&]() QUREL_REQUIRES(shared_->done_mutex) { return shared_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    // A body stuck beyond two periods: leave the thread; it holds its own state.
    SHM_LOG(error, periodic_task, "{:?}: did not stop within two periods; left running", shared_->name);
    thread_.detach();
  }
}

std::uint64_t PeriodicTask::runs() const { return shared_->runs.load(std::memory_order_relaxed); }

}  // namespace qurel::shm
