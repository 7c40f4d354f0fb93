#include <qurel/api/sync_group.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>
#include <qurel/sync/wakeups.hpp>

#include <boost/system/system_error.hpp>

#include <cstdint>

namespace qurel {

struct SyncGroup::State {
  sync::RawMutex mutex;
  sync::WaitQueue waiters;
  std::uint64_t outstanding QUREL_GUARDED_BY(mutex) = 0;
  bool closed QUREL_GUARDED_BY(mutex) = false;
};

SyncGroup::SyncGroup() : state_(std::make_shared<State>()) {}

std::optional<SyncGroupNotifier> SyncGroup::notifier() const {
  sync::MutexLock lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  ++state_->outstanding;
  return SyncGroupNotifier(state_);
}

namespace {

// A coroutine of its own, taking the state by value: wait_async() may be called on a temporary
// group, and a coroutine starts only when first awaited.
asio::awaitable<void> wait_drained(std::shared_ptr<SyncGroup::State> state) {
  // Closing happens under the lock that sees the count at zero: a notifier() racing the wait
  // either counts before (and is waited for) or finds the group closed.
  auto drained = [&]() QUREL_REQUIRES(state->mutex) {
    if (state->closed) return true;
    if (state->outstanding != 0) return false;
    state->closed = true;
    return true;
  };
  for (;;) {
    // A waiter is woken when the count reaches zero, but a notifier taken since may have
    // raised it again: the state, checked again here, decides.
    auto ec = co_await state->waiters.async_wait(state->mutex, state, drained);
    if (ec) throw boost::system::system_error(ec);
    sync::MutexLock lock(state->mutex);
    if (drained()) co_return;
  }
}

}  // namespace

asio::awaitable<void> SyncGroup::wait_async() const { return wait_drained(state_); }

void SyncGroup::wait() const { runtime::block_in_place(runtime::QRuntime::App, wait_async()); }

SyncGroupNotifier& SyncGroupNotifier::operator=(SyncGroupNotifier&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SyncGroupNotifier::~SyncGroupNotifier() { release(); }

void SyncGroupNotifier::release() {
  if (!state_) return;  // moved from
  {
    sync::Wakeups wakeups;
    sync::MutexLock lock(state_->mutex);
    QUREL_ASSERT(state_->outstanding > 0, "a notifier is released once, after it was taken");
    if (--state_->outstanding == 0) wakeups.take_all(state_->waiters);
  }
  state_.reset();
}

}  // namespace qurel
