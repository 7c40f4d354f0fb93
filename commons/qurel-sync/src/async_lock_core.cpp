#include <qurel/sync/async_lock_core.hpp>

#include <qurel/result/assert.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace qurel::sync::detail {

// One waiting request. Each has a queue of its own, so a grant wakes exactly the request it
// names, and a failed wake tells the granter that the request was cancelled meanwhile.
struct AsyncLockCore::Request {
  explicit Request(Access a) : access(a) {}
  const Access access;
  WaitQueue parked;
};

AsyncLockCore::~AsyncLockCore() {
  QUREL_ASSERT(waiting_.empty(), "an asynchronous lock outlives its waiters");
}

bool AsyncLockCore::grantable(Access access) const {
  return access == Access::shared ? !writer_ : (!writer_ && readers_ == 0);
}

void AsyncLockCore::take(Access access) {
  if (access == Access::shared) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

void AsyncLockCore::grant_waiting() {
  while (!waiting_.empty() && grantable(waiting_.front()->access)) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    // False when the request was cancelled while parked: it takes nothing.
    if (next->parked.wake_one()) {
      take(next->access);
    }
  }
}

asio::awaitable<void> AsyncLockCore::acquire(std::shared_ptr<AsyncLockCore> self, Access access) {
  if (self->try_acquire(access)) {
    co_return;
  }
  auto request = std::make_shared<Request>(access);
  // Runs once, under mutex_, right before the request parks: what was busy a moment ago may
  // be free now, and queueing in the same critical section as parking keeps the line in order.
  auto ready = [&]() QUREL_REQUIRES(self->mutex_) {
    if (self->waiting_.empty() && self->grantable(access)) {
      self->take(access);
      return true;
    }
    self->waiting_.push_back(request);
    return false;
  };
  const auto ec = co_await request->parked.async_wait(self->mutex_, self, ready);
  if (!ec) {
    co_return;  // granted by release(), which counted the access for us
  }
  {
    sync::MutexLock lock(self->mutex_);
    // Still in line unless a releaser already met the cancelled request and dropped it.
    std::erase(self->waiting_, request);
    self->grant_waiting();
  }
  throw boost::system::system_error(ec);
}

bool AsyncLockCore::try_acquire(Access access) {
  sync::MutexLock lock(mutex_);
  if (!waiting_.empty() || !grantable(access)) {
    return false;
  }
  take(access);
  return true;
}

void AsyncLockCore::release(Access access) {
  sync::MutexLock lock(mutex_);
  if (access == Access::shared) {
    QUREL_ASSERT(readers_ > 0, "a shared access is released only after it was granted");
    --readers_;
  } else {
    QUREL_ASSERT(writer_, "an exclusive access is released only after it was granted");
    writer_ = false;
  }
  grant_waiting();
}

}  // namespace qurel::sync::detail
