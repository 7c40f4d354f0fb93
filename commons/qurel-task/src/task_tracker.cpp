#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/task_tracker.hpp>

#include <qurel/sync/wait_queue.hpp>

#include <boost/system/system_error.hpp>

#include <mutex>

namespace qurel::task {

struct TaskTracker::Token::State {
  bool done() const QUREL_REQUIRES(mutex) { return closed && count == 0; }

  sync::RawMutex mutex;
  // Used with mutex held.
  sync::WaitQueue waiters;
  std::size_t count QUREL_GUARDED_BY(mutex) = 0;
  bool closed QUREL_GUARDED_BY(mutex) = false;
};

TaskTracker::Token& TaskTracker::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskTracker::Token::~Token() { release(); }

void TaskTracker::Token::release() {
  if (!state_) {
    return;
  }
  {
    sync::MutexLock lock(state_->mutex);
    if (--state_->count == 0 && state_->closed) {
      state_->waiters.wake_all();
    }
  }
  state_.reset();
}

TaskTracker::TaskTracker() : state_(std::make_shared<Token::State>()) {}

TaskTracker::Token TaskTracker::track() const {
  sync::MutexLock lock(state_->mutex);
  ++state_->count;
  return Token(state_);
}

void TaskTracker::close() const {
  sync::MutexLock lock(state_->mutex);
  state_->closed = true;
  if (state_->count == 0) {
    state_->waiters.wake_all();
  }
}

bool TaskTracker::is_closed() const {
  sync::MutexLock lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::len() const {
  sync::MutexLock lock(state_->mutex);
  return state_->count;
}

asio::awaitable<void> TaskTracker::wait() const {
  auto state = state_;
  for (;;) {
    auto ec = co_await state->waiters.async_wait(state->mutex, state,
                                                 [&]() QUREL_REQUIRES(state->mutex) { return state->done(); });
    if (ec) {
      throw boost::system::system_error(ec);
    }
    sync::MutexLock lock(state->mutex);
    if (state->done()) {
      co_return;
    }
  }
}

bool TaskTracker::wait_until(Clock::time_point deadline) const {
  sync::WaitQueue::Lock lock(state_->mutex);
  while (!state_->done()) {
    if (!state_->waiters.wait_until(lock, deadline)) {
      return state_->done();
    }
  }
  return true;
}

}  // namespace qurel::task
