// WaitQueue: the parking lot under every blocking and asynchronous wait of the sync, runtime
// and task libraries. A FIFO of waiters, threads and coroutines alike, guarded by the mutex of
// the object that owns it: the owner keeps its state under that mutex, parks a waiter while
// its state is not ready, and wakes waiters after changing it. A woken waiter re-checks the
// owner's state (another waiter may have been faster), so a wake-up is never lost: it is the
// owner's state, not the wake-up, that carries the news.
// Thread safety: every member except async_wait is called with the owner's mutex held.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <utility>

namespace qurel::sync {

class WaitQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Lock = UniqueMutexLock<RawMutex>;
  // Completes a parked coroutine: posts its resumption to its own executor, never inline.
  using Completion = std::move_only_function<void(boost::system::error_code)>;

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  // Blocks the calling thread until woken. `lock` holds the owner's mutex; it is released
  // while blocked and held again on return.
  void wait(Lock& lock);
  // The same, giving up at `deadline`: returns false when the deadline came first.
  bool wait_until(Lock& lock, Clock::time_point deadline);

  // Suspends the calling coroutine until woken, unless `ready()` is already true. `ready` runs
  // under `mutex` (the owner's; declare it QUREL_REQUIRES of that mutex), which the caller must
  // not hold. `owner` is kept alive while
  // the coroutine is parked. Completes without error when ready or woken, and with
  // operation_aborted when the coroutine is cancelled while parked; it never throws.
  template <class Ready>
  asio::awaitable<boost::system::error_code> async_wait(RawMutex& mutex, std::shared_ptr<const void> owner,
                                                        Ready ready) {
    auto [ec] =
        co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>, void(boost::system::error_code)>(
            // Not analysed: `ready` requires the owner's mutex under the owner's name for it, which
            // is `mutex` here.
            [&](auto handler) QUREL_NO_THREAD_SAFETY_ANALYSIS {
              auto slot = asio::get_associated_cancellation_slot(handler);
              Completion completion = [handler = std::move(handler)](boost::system::error_code ec) mutable {
                asio::post(asio::append(std::move(handler), ec));
              };
              Lock lock(mutex);
              if (ready()) {
                lock.unlock();
                completion(boost::system::error_code());
                return;
              }
              park(std::move(completion), slot, mutex, std::move(owner));
            },
            asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Wakes the longest-waiting waiter; false when nobody waits.
  bool wake_one();
  // Takes the longest-waiting waiter out of the queue as wake_one does, but hands a parked
  // coroutine's completion back to be called once the owner's mutex is released, so that
  // posting it (and waking a thread) does not lengthen the owner's critical section. A parked
  // thread is woken at once (it needs the mutex anyway). Empty when there is nothing to call.
  Completion take_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  struct Node;
  using Nodes = std::list<std::shared_ptr<Node>>;

  void park(Completion completion, asio::cancellation_slot slot, RawMutex& mutex, std::shared_ptr<const void> owner);
  std::shared_ptr<Node> enqueue();
  void unlink(Node& node);
  void wake(Node& node);

  // Guarded by the owner's mutex.
  Nodes waiters_;
};

}  // namespace qurel::sync
