#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/signal.hpp>

#include <qurel/sync/wait_queue.hpp>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>

namespace qurel::sync {

struct Signal::State {
  RawMutex mutex;
  WaitQueue waiters;
  // Written under the mutex; read without it by is_triggered().
  std::atomic<bool> triggered{false};
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::trigger() const {
  sync::MutexLock lock(state_->mutex);
  state_->triggered.store(true, std::memory_order_release);
  state_->waiters.wake_all();
}

bool Signal::is_triggered() const { return state_->triggered.load(std::memory_order_acquire); }

void Signal::wait() const {
  WaitQueue::Lock lock(state_->mutex);
  while (!state_->triggered.load(std::memory_order_relaxed)) {
    state_->waiters.wait(lock);
  }
}

asio::awaitable<void> Signal::wait_async() const {
  auto state = state_;
  if (state->triggered.load(std::memory_order_acquire)) {
    co_return;
  }
  auto ec = co_await state->waiters.async_wait(state->mutex, state,
                                               [&] { return state->triggered.load(std::memory_order_relaxed); });
  if (ec) {
    throw boost::system::system_error(ec);
  }
}

}  // namespace qurel::sync
