// PeerCallback: the slot of a unicast transport's peer handler. set_callback replaces it, every
// delivery reads a copy, and the transport's deletion takes it out, so that the handler is
// told `closed` at most once. A replaced handler is released outside the lock.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/sync/raw_mutex.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qurel::transport {

class TransportPeerEventHandler;

class PeerCallback {
 public:
  void set(std::shared_ptr<TransportPeerEventHandler> callback) {
    std::shared_ptr<TransportPeerEventHandler> old;
    sync::UniqueMutexLock lock(mutex_);
    old = std::exchange(callback_, std::move(callback));
    lock.unlock();
  }
  std::shared_ptr<TransportPeerEventHandler> get() const {
    sync::SharedMutexLock lock(mutex_);
    return callback_;
  }
  // The handler, leaving none.
  std::shared_ptr<TransportPeerEventHandler> take() {
    sync::UniqueMutexLock lock(mutex_);
    return std::exchange(callback_, nullptr);
  }

 private:
  mutable sync::RawSharedMutex mutex_;
  std::shared_ptr<TransportPeerEventHandler> callback_ QUREL_GUARDED_BY(mutex_);
};

}  // namespace qurel::transport
