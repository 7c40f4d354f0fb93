#include <qurel/sync/event.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <qurel/sync/wait_queue.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <mutex>
#include <optional>

namespace qurel::sync::event {

namespace detail {

struct State {
  RawMutex mutex;
  WaitQueue waiters;
  bool permit QUREL_GUARDED_BY(mutex) = false;
  std::size_t notifiers QUREL_GUARDED_BY(mutex) = 1;
  std::size_t listeners QUREL_GUARDED_BY(mutex) = 1;

  bool closed() const QUREL_REQUIRES(mutex) { return notifiers == 0 || listeners == 0; }

  // Takes the permit, reports the closed event, or nothing (keep waiting).
  std::optional<QResult<void>> try_take() QUREL_REQUIRES(mutex) {
    if (permit) {
      permit = false;
      return QResult<void>();
    }
    if (closed()) {
      return QResult<void>(std::unexpected(QError::of(EventClosed{})));
    }
    return std::nullopt;
  }
};

}  // namespace detail

namespace detail {

namespace {
std::size_t& count(State& state, Side side) QUREL_REQUIRES(state.mutex) {
  return side == Side::notifier ? state.notifiers : state.listeners;
}
}  // namespace

End::End(const End& other) : state_(other.state_), side_(other.side_) {
  if (state_) {
    sync::MutexLock lock(state_->mutex);
    ++count(*state_, side_);
  }
}

End& End::operator=(const End& other) {
  if (this != &other) {
    release();
    End copy(other);
    state_ = std::move(copy.state_);
    side_ = copy.side_;
  }
  return *this;
}

End& End::operator=(End&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    side_ = other.side_;
  }
  return *this;
}

End::~End() { release(); }

void End::release() {
  if (!state_) {
    return;  // moved from
  }
  {
    sync::MutexLock lock(state_->mutex);
    if (--count(*state_, side_) == 0) {
      state_->waiters.wake_all();  // closed: nobody may wait for a notification any more
    }
  }
  state_.reset();
}

}  // namespace detail

QResult<void> Notifier::notify() const {
  auto& state = end_.state();
  sync::MutexLock lock(state.mutex);
  if (state.closed()) {
    return std::unexpected(QError::of(EventClosed{}));
  }
  state.permit = true;
  state.waiters.wake_one();
  return {};
}

QResult<void> Waiter::wait() const {
  auto& state = end_.state();
  WaitQueue::Lock lock(state.mutex);
  for (;;) {
    if (auto taken = state.try_take()) {
      return *taken;
    }
    state.waiters.wait(lock);
  }
}

QResult<void> Waiter::wait_deadline(Clock::time_point deadline) const {
  auto& state = end_.state();
  WaitQueue::Lock lock(state.mutex);
  for (;;) {
    if (auto taken = state.try_take()) {
      return *taken;
    }
    if (!state.waiters.wait_until(lock, deadline)) {
      return std::unexpected(QError::of(DeadlineReached{}));
    }
  }
}

asio::awaitable<QResult<void>> Waiter::wait_async() const {
  std::optional<QResult<void>> taken = co_await wait_async_or_cancelled();
  if (!taken) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*taken);
}

asio::awaitable<std::optional<QResult<void>>> Waiter::wait_async_or_cancelled() const {
  auto state = end_.shared();  // the frame keeps the event alive even if this Waiter goes
  for (;;) {
    {
      sync::MutexLock lock(state->mutex);
      if (auto taken = state->try_take()) {
        co_return std::move(*taken);
      }
    }
    auto ec = co_await state->waiters.async_wait(
        state->mutex, state, [&]() QUREL_REQUIRES(state->mutex) { return state->permit || state->closed(); });
    if (ec) co_return std::nullopt;
  }
}

std::pair<Notifier, Waiter> make() {
  auto state = std::make_shared<detail::State>();
  return {Notifier(state), Waiter(state)};
}

}  // namespace qurel::sync::event
