// FifoChannel and FifoChannelHandler<T>: the default receive handler, a bounded FIFO between
// the session's deliveries and the application. FifoChannel{capacity} is what the application
// asks for; IntoHandler (into_handler.hpp) turns it into the sending callback, which the
// session calls, and a FifoChannelHandler<T>, from which the application reads.
//
// A delivery into a full channel waits for room (that wait is the back-pressure toward the
// publishers); it never drops for fullness. Once every FifoChannelHandler copy is gone, a
// delivery, or one already waiting, drops its item and logs "sending on a closed channel" at
// error level. Once the sending callback is gone (the entity was undeclared, the session
// closed), the queued items are still read in order, then the receive operations report the
// channel closed.
//
// Thread safety: FifoChannelHandler copies share one channel and may be read from any number
// of threads and coroutines at once, each item going to one reader. The sending callback may
// be called from any thread; a call that must wait blocks inside a blocking section
// (qurel/runtime/blocking_section.hpp), so a runtime worker's other tasks keep running.
#pragma once

#include <qurel/api/handlers/callback.hpp>
#include <qurel/asio/fwd.hpp>
#include <qurel/result/error.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qurel {

// The capacity of the default FIFO channel: 256 items.
std::size_t API_DATA_RECEPTION_CHANNEL_SIZE();

// Error kind of a receive on a channel that is empty and whose sending callback is gone,
// tested with QError::is<FifoChannelClosed>(). The message says which receive it was.
struct FifoChannelClosed {};

// The handler the application asks for: a channel of `capacity` items (at least one; 0 is
// taken as 1). FifoChannel{} has the default capacity.
struct FifoChannel {
  std::size_t capacity = API_DATA_RECEPTION_CHANNEL_SIZE();
};

// What every builder uses when the application names no handler.
using DefaultHandler = FifoChannel;

namespace detail {

// The untyped half of a FIFO channel: its lock, counts and waiters, defined in the sources so
// that this header stays light. The typed ring lives in FifoState<T> and is touched only
// through push_locked()/pop_locked(), which the core calls under its lock, or once the last
// receiver is gone, when nothing else can reach it.
class FifoCore {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Take { item, empty, closed };

  explicit FifoCore(std::size_t capacity);
  virtual ~FifoCore();
  FifoCore(const FifoCore&) = delete;
  FifoCore& operator=(const FifoCore&) = delete;

  // Queues *item (moved from), waiting while the channel is full. False, *item untouched,
  // when no receiver is left, at once or while waiting.
  bool send(void* item);
  // Takes the front item into *out (a std::optional of the item type) without waiting.
  Take try_take(void* out);
  // As try_take, waiting for an item until `deadline` (none: no limit); empty only when the
  // deadline passed first.
  Take take_blocking(void* out, std::optional<Clock::time_point> deadline);
  // Completes once an item is queued or the sending side is gone; takes nothing. Cancellation:
  // throws operation_aborted, also when the cancellation comes after a sender picked this
  // waiter (its wake-up then goes to the next waiter), so no item is ever taken for a
  // receive that was cancelled.
  static asio::awaitable<void> wait_readable(std::shared_ptr<FifoCore> self);

  void add_receiver();
  // True when that was the last receiver: the senders waiting for room give up.
  bool drop_receiver();
  void drop_sender();

  // The event of an item lost because every receiver is gone.
  static void report_lost_item();

 protected:
  virtual void push_locked(void* item) = 0;
  virtual void pop_locked(void* out) = 0;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// A ring of at most `capacity` items, grown as items arrive and never shrunk, so a busy
// channel allocates nothing per item.
template <class T>
class FifoState final : public FifoCore {
 public:
  explicit FifoState(std::size_t capacity) : FifoCore(capacity), capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Drops the queued items; called once no receiver is left.
  void clear() {
    std::vector<std::optional<T>> dropped;
    dropped.swap(slots_);
    head_ = size_ = 0;
  }

 private:
  void push_locked(void* item) override {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(*static_cast<T*>(item)));
    ++size_;
  }
  void pop_locked(void* out) override {
    auto& slot = slots_[head_];
    static_cast<std::optional<T>*>(out)->emplace(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void grow() {
    std::vector<std::optional<T>> bigger(std::min(capacity_, std::max<std::size_t>(8, slots_.size() * 2)));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  const std::size_t capacity_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The sending callback: the one sending end of its channel.
template <class T>
class FifoSender final : public CallbackImpl<T> {
 public:
  explicit FifoSender(std::shared_ptr<FifoState<T>> state) : state_(std::move(state)) {}
  FifoSender(const FifoSender&) = delete;
  FifoSender& operator=(const FifoSender&) = delete;
  ~FifoSender() override { state_->drop_sender(); }

  void call(T item) override {
    if (!state_->send(&item)) FifoCore::report_lost_item();
  }

 private:
  std::shared_ptr<FifoState<T>> state_;
};

}  // namespace detail

template <class T>
class FifoChannelHandler {
 public:
  using Clock = std::chrono::steady_clock;

  FifoChannelHandler(const FifoChannelHandler& other) : state_(other.state_) { state_->add_receiver(); }
  FifoChannelHandler& operator=(const FifoChannelHandler& other) {
    if (this != &other) *this = FifoChannelHandler(other);
    return *this;
  }
  FifoChannelHandler(FifoChannelHandler&& other) noexcept = default;
  FifoChannelHandler& operator=(FifoChannelHandler&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~FifoChannelHandler() { release(); }

  // The front item, or nothing when the channel is empty; never waits. Errors:
  // FifoChannelClosed ("channel is empty and closed") once the channel is empty and its
  // sending callback is gone: nothing more will come.
  QResult<std::optional<T>> try_recv() const {
    std::optional<T> item;
    switch (state_->try_take(&item)) {
      case detail::FifoCore::Take::item:
        return item;
      case detail::FifoCore::Take::empty:
        return std::optional<T>();
      case detail::FifoCore::Take::closed:
        break;
    }
    return std::unexpected(QError::of(FifoChannelClosed{}, "channel is empty and closed"));
  }

  // The next item, waiting for one; the coroutine resumes on its own executor. Errors:
  // FifoChannelClosed ("receiving on a closed channel") once the channel is empty and its
  // sending callback is gone. Cancellation: throws operation_aborted and takes no item, so it
  // may be raced against a timer without losing one. The pending receive holds a copy of this
  // handler.
  asio::awaitable<QResult<T>> recv_async() const { return recv_async_from(*this); }

  // The blocking forms of recv_async(): the next item, waiting for one (inside a blocking
  // section), or FifoChannelClosed; recv_for gives nothing when `timeout` passed first.
  QResult<T> recv() const {
    auto item = take_blocking(std::nullopt);
    if (!item) return std::unexpected(std::move(item.error()));
    return std::move(**item);
  }
  QResult<std::optional<T>> recv_for(std::chrono::nanoseconds timeout) const {
    return take_blocking(Clock::now() + timeout);
  }

 private:
  template <class U>
  friend struct IntoHandler;
  explicit FifoChannelHandler(std::shared_ptr<detail::FifoState<T>> state) : state_(std::move(state)) {}

  static asio::awaitable<QResult<T>> recv_async_from(FifoChannelHandler self) {
    for (;;) {
      std::optional<T> item;
      switch (self.state_->try_take(&item)) {
        case detail::FifoCore::Take::item:
          co_return std::move(*item);
        case detail::FifoCore::Take::closed:
          co_return std::unexpected(QError::of(FifoChannelClosed{}, "receiving on a closed channel"));
        case detail::FifoCore::Take::empty:
          break;
      }
      co_await detail::FifoCore::wait_readable(self.state_);
    }
  }

  QResult<std::optional<T>> take_blocking(std::optional<Clock::time_point> deadline) const {
    std::optional<T> item;
    if (state_->take_blocking(&item, deadline) == detail::FifoCore::Take::closed) {
      return std::unexpected(QError::of(FifoChannelClosed{}, "receiving on a closed channel"));
    }
    return item;
  }

  void release() {
    if (state_ && state_->drop_receiver()) state_->clear();
    state_.reset();
  }

  std::shared_ptr<detail::FifoState<T>> state_;
};

}  // namespace qurel
