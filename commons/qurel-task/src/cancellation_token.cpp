#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <qurel/sync/wait_queue.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace qurel::task {

struct CancellationToken::Node {
  ~Node() {
    if (parent) {
      sync::MutexLock lock(parent->mutex);
      parent->children.erase(position);
    }
  }

  // Constant after construction.
  std::shared_ptr<Node> parent;
  std::list<std::weak_ptr<Node>>::iterator position;  // in parent->children
  sync::RawMutex mutex;
  // Written with mutex held; also read without it.
  std::atomic<bool> cancelled{false};
  // Used with mutex held.
  sync::WaitQueue waiters;
  std::list<std::weak_ptr<Node>> children QUREL_GUARDED_BY(mutex);
};

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<Node>();
  sync::MutexLock lock(node_->mutex);
  if (node_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
    return CancellationToken(std::move(child));
  }
  child->parent = node_;
  child->position = node_->children.insert(node_->children.end(), child);
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<Node>> children;
  {
    sync::MutexLock lock(node_->mutex);
    if (node_->cancelled.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    node_->waiters.wake_all();
    for (auto& weak : node_->children) {
      if (auto child = weak.lock()) {
        children.push_back(std::move(child));
      }
    }
  }
  for (auto& child : children) {
    CancellationToken(child).cancel();
  }
}

bool CancellationToken::is_cancelled() const { return node_->cancelled.load(std::memory_order_acquire); }

asio::awaitable<void> CancellationToken::cancelled() const {
  const bool cancelled = co_await wait_cancelled();
  if (!cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> CancellationToken::wait_cancelled() const {
  auto node = node_;
  auto ec = co_await node->waiters.async_wait(node->mutex, node,
                                              [&] { return node->cancelled.load(std::memory_order_relaxed); });
  co_return !ec;
}

}  // namespace qurel::task
