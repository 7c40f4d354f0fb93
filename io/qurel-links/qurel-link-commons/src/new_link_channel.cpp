#include <qurel/links/new_link_channel.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>

namespace qurel::links {

namespace detail {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct NewLinkChannelState {
  sync::RawMutex mutex;
  std::deque<LinkUnicast> queue QUREL_GUARDED_BY(mutex);
  bool receiver_gone QUREL_GUARDED_BY(mutex) = false;
  bool senders_gone QUREL_GUARDED_BY(mutex) = false;
  // Made on the first wait, on the receiving task's executor. One buffered wake-up: a send
  // while one is already pending needs no second one.
  std::unique_ptr<WakeChannel> wake QUREL_GUARDED_BY(mutex);

  void wake_receiver() QUREL_REQUIRES(mutex) {
    if (wake) {
      wake->try_send(boost::system::error_code{});
    }
  }
};

struct NewLinkSenderGuard {
  explicit NewLinkSenderGuard(std::shared_ptr<NewLinkChannelState> state) : state(std::move(state)) {}
  ~NewLinkSenderGuard() {
    sync::MutexLock lock(state->mutex);
    state->senders_gone = true;
    state->wake_receiver();
  }
  std::shared_ptr<NewLinkChannelState> state;
};

}  // namespace detail

QResult<void> NewLinkSender::send(LinkUnicast link) const {
  sync::UniqueMutexLock lock(state_->mutex);
  if (state_->receiver_gone) {
    lock.unlock();
    return std::unexpected(QError("sending on a closed channel: the receiver of new links was dropped"));
  }
  state_->queue.push_back(std::move(link));
  state_->wake_receiver();
  return {};
}

bool NewLinkSender::send_or_log(LinkUnicast link, std::source_location where) const {
  QResult<void> sent = send(std::move(link));
  if (!sent) {
    log_channel_closed(sent.error(), where);
  }
  return sent.has_value();
}

NewLinkReceiver& NewLinkReceiver::operator=(NewLinkReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

NewLinkReceiver::~NewLinkReceiver() { close(); }

void NewLinkReceiver::close() {
  if (!state_) {
    return;
  }
  std::deque<LinkUnicast> dropped;
  {
    sync::MutexLock lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  // The links are released here, outside the lock: their destructors may do I/O.
  state_.reset();
}

std::optional<LinkUnicast> NewLinkReceiver::try_recv() {
  sync::MutexLock lock(state_->mutex);
  if (state_->queue.empty()) {
    return std::nullopt;
  }
  LinkUnicast link = std::move(state_->queue.front());
  state_->queue.pop_front();
  return link;
}

asio::awaitable<std::optional<LinkUnicast>> NewLinkReceiver::recv() {
  const auto executor = co_await asio::this_coro::executor;
  detail::WakeChannel* wake = nullptr;
  for (;;) {
    {
      sync::MutexLock lock(state_->mutex);
      if (!state_->queue.empty()) {
        LinkUnicast link = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return link;
      }
      if (state_->senders_gone) {
        co_return std::nullopt;
      }
      if (!state_->wake) {
        state_->wake = std::make_unique<detail::WakeChannel>(executor, 1);
      }
      wake = state_->wake.get();
    }
    // A send between the check above and this wait leaves its wake-up buffered.
    co_await wake->async_receive(asio::use_awaitable);
  }
}

std::pair<NewLinkSender, NewLinkReceiver> make_new_link_channel() {
  auto state = std::make_shared<detail::NewLinkChannelState>();
  auto guard = std::make_shared<detail::NewLinkSenderGuard>(state);
  return {NewLinkSender(state, std::move(guard)), NewLinkReceiver(state)};
}

void log_channel_closed(const QError& error, std::source_location where) {
  QLOG(error, "qurel::links", "{}-{}: {}", where.file_name(), where.line(), error.message());
}

}  // namespace qurel::links
