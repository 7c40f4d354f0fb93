#include <qurel/api/handlers/fifo.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/blocking_section.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>
#include <qurel/sync/wakeups.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace qurel {

std::size_t API_DATA_RECEPTION_CHANNEL_SIZE() {
  static const std::size_t size = 256;
  return size;
}

namespace detail {

struct FifoCore::Shared {
  explicit Shared(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

  bool full() const QUREL_REQUIRES(mutex) { return queued >= capacity; }
  // An item to take, or the news that none will come.
  bool readable() const QUREL_REQUIRES(mutex) { return queued > 0 || senders == 0; }

  sync::RawMutex mutex;
  sync::WaitQueue waiting_readers;  // receives waiting for an item
  sync::WaitQueue waiting_senders;  // sends waiting for room
  const std::size_t capacity;
  std::size_t queued QUREL_GUARDED_BY(mutex) = 0;
  std::size_t senders QUREL_GUARDED_BY(mutex) = 1;
  std::size_t receivers QUREL_GUARDED_BY(mutex) = 1;

  // Waits, with `lock` (on mutex) held on entry and on return, while the channel is full and
  // a receiver is left. The wait may be long (a reader that does not read): a runtime worker
  // waits inside a blocking section, so the other tasks placed on it keep running meanwhile.
  // Not analysed: the lock is released and taken again inside the section.
  void wait_for_room(sync::WaitQueue::Lock& lock) QUREL_REQUIRES(mutex) QUREL_NO_THREAD_SAFETY_ANALYSIS {
    if (receivers == 0 || !full()) return;
    lock.unlock();
    runtime::blocking_section([&]() QUREL_NO_THREAD_SAFETY_ANALYSIS {
      lock.lock();
      while (receivers > 0 && full()) waiting_senders.wait(lock);
    });
  }
};

FifoCore::FifoCore(std::size_t capacity) : shared_(std::make_unique<Shared>(capacity)) {}

FifoCore::~FifoCore() = default;

bool FifoCore::send(void* item) {
  auto& s = *shared_;
  sync::WaitQueue::Completion reader;
  {
    sync::WaitQueue::Lock lock(s.mutex);
    s.wait_for_room(lock);
    if (s.receivers == 0) return false;
    push_locked(item);
    ++s.queued;
    // Only a sleeping reader costs a wake-up; it is completed once the lock is released.
    if (!s.waiting_readers.empty()) reader = s.waiting_readers.take_one();
  }
  if (reader) reader(boost::system::error_code());
  return true;
}

FifoCore::Take FifoCore::try_take(void* out) {
  auto& s = *shared_;
  sync::MutexLock lock(s.mutex);
  if (s.queued > 0) {
    pop_locked(out);
    --s.queued;
    // Woken at the first freed slot, not at a lower level: the sender may be the thread that
    // delivers what this reader waits for next (a reply), and a reader that then stops
    // reading would leave it blocked for good.
    if (!s.waiting_senders.empty()) s.waiting_senders.wake_one();
    return Take::item;
  }
  return s.senders == 0 ? Take::closed : Take::empty;
}

FifoCore::Take FifoCore::take_blocking(void* out, std::optional<Clock::time_point> deadline) {
  auto& s = *shared_;
  // Runs with the lock held; waits (releasing it) until readable or the deadline passed.
  auto take = [&](sync::WaitQueue::Lock& lock) QUREL_NO_THREAD_SAFETY_ANALYSIS {
    while (!s.readable()) {
      if (!deadline) {
        s.waiting_readers.wait(lock);
      } else if (!s.waiting_readers.wait_until(lock, *deadline) && !s.readable()) {
        return Take::empty;
      }
    }
    if (s.queued == 0) return Take::closed;
    pop_locked(out);
    --s.queued;
    if (!s.waiting_senders.empty()) s.waiting_senders.wake_one();
    return Take::item;
  };
  sync::WaitQueue::Lock lock(s.mutex);
  if (s.readable()) return take(lock);
  lock.unlock();
  return runtime::blocking_section([&]() QUREL_NO_THREAD_SAFETY_ANALYSIS {
    lock.lock();
    return take(lock);
  });
}

asio::awaitable<void> FifoCore::wait_readable(std::shared_ptr<FifoCore> self) {
  auto& s = *self->shared_;
  auto ec = co_await s.waiting_readers.async_wait(s.mutex, self, [&]() QUREL_REQUIRES(s.mutex) { return s.readable(); });
  if (ec) throw boost::system::system_error(ec);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // A sender may have picked this waiter for its item: the item stays queued, and the wake
    // goes to the next waiter so it is not left sleeping beside it.
    {
      sync::Wakeups wakeups;
      sync::MutexLock lock(s.mutex);
      if (s.queued > 0) wakeups.take_one(s.waiting_readers);
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void FifoCore::add_receiver() {
  sync::MutexLock lock(shared_->mutex);
  ++shared_->receivers;
}

bool FifoCore::drop_receiver() {
  auto& s = *shared_;
  sync::MutexLock lock(s.mutex);
  QUREL_ASSERT(s.receivers > 0, "a receiver is dropped once");
  if (--s.receivers > 0) return false;
  s.waiting_senders.wake_all();
  return true;
}

void FifoCore::drop_sender() {
  auto& s = *shared_;
  sync::Wakeups wakeups;
  sync::MutexLock lock(s.mutex);
  QUREL_ASSERT(s.senders > 0, "the sending end is dropped once");
  if (--s.senders == 0) wakeups.take_all(s.waiting_readers);
}

void FifoCore::report_lost_item() {
  QLOG(error, "qurel::api::handlers::fifo", "error=sending on a closed channel");
}

}  // namespace detail
}  // namespace qurel
