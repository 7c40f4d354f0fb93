#include <qurel/sync/wait_queue.hpp>

#include <qurel/result/assert.hpp>

#include <boost/asio/error.hpp>

namespace qurel::sync {

struct WaitQueue::Node {
  bool queued = false;
  bool woken = false;
  Nodes::iterator position;
  // A parked thread blocks on this.
  std::condition_variable ready;
  // A parked coroutine: empty for a thread, and once completed.
  Completion completion;
};

WaitQueue::~WaitQueue() { QUREL_ASSERT(waiters_.empty(), "a wait queue outlives its waiters"); }

std::shared_ptr<WaitQueue::Node> WaitQueue::enqueue() {
  auto node = std::make_shared<Node>();
  node->position = waiters_.insert(waiters_.end(), node);
  node->queued = true;
  return node;
}

void WaitQueue::unlink(Node& node) {
  waiters_.erase(node.position);
  node.queued = false;
}

void WaitQueue::wait(Lock& lock) {
  auto node = enqueue();
  while (!node->woken) node->ready.wait(lock.native());
}

bool WaitQueue::wait_until(Lock& lock, Clock::time_point deadline) {
  auto node = enqueue();
  while (!node->woken) {
    if (node->ready.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
  }
  if (node->woken) return true;
  unlink(*node);
  return false;
}

void WaitQueue::park(Completion completion, asio::cancellation_slot slot, RawMutex& mutex,
                     std::shared_ptr<const void> owner) {
  auto node = enqueue();
  node->completion = std::move(completion);
  if (slot.is_connected()) {
    // Assigned under the lock: once unlocked the handler may complete and its coroutine
    // reuse the slot.
    slot.assign([this, node, &mutex, owner = std::move(owner)](asio::cancellation_type) {
      Completion cancelled;
      {
        MutexLock lock(mutex);
        if (!node->queued) {
          return;  // already woken: the wake-up stands
        }
        unlink(*node);
        cancelled = std::move(node->completion);
      }
      cancelled(asio::error::operation_aborted);
    });
  }
}

void WaitQueue::wake(Node& node) {
  unlink(node);
  node.woken = true;
  if (node.completion) {
    auto completion = std::move(node.completion);
    completion(boost::system::error_code());
  } else {
    node.ready.notify_one();
  }
}

bool WaitQueue::wake_one() {
  if (waiters_.empty()) {
    return false;
  }
  auto node = waiters_.front();
  wake(*node);
  return true;
}

WaitQueue::Completion WaitQueue::take_one() {
  if (waiters_.empty()) {
    return {};
  }
  const auto node = waiters_.front();
  if (!node->completion) {
    wake(*node);
    return {};
  }
  unlink(*node);
  node->woken = true;
  return std::move(node->completion);
}

void WaitQueue::wake_all() {
  while (wake_one()) {
  }
}

}  // namespace qurel::sync
