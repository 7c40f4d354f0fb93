#include <qurel/links/stream_socket.hpp>
#include <qurel/links/stream_transfer.hpp>
#include <qurel/links/ws/ws_socket.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace qurel::links {

namespace detail {

void WsWire::enter_beast(std::optional<std::uint8_t> first, Turn turn) {
  std::optional<Turn> now;
  {
    sync::MutexLock lock(mutex_);
    if (owner_ != Owner::Beast && first == 0x88) {
      close_sent_ = true;  // a final Close frame: the link's frames that wait for the wire fail
    }
    now = enter_locked(Owner::Beast, std::move(turn));
  }
  if (now) (*now)(true);
}

std::optional<WsWire::Turn> WsWire::enter_locked(Owner who, Turn turn) {
  // Beast holding it already: the rest of its unfinished frame.
  if (owner_ == Owner::None || (who == Owner::Beast && owner_ == Owner::Beast)) {
    owner_ = who;
    return turn;
  }
  waiting_.push_back(Waiter{who, std::move(turn)});
  return std::nullopt;
}

void WsWire::leave_beast(bool frame_ended) {
  if (!frame_ended) return;
  std::optional<Turn> next;
  {
    sync::MutexLock lock(mutex_);
    next = hand_over_locked();
  }
  if (next) (*next)(false);
}

bool WsWire::try_enter_link() {
  sync::MutexLock lock(mutex_);
  if (owner_ != Owner::None) return false;
  owner_ = Owner::Link;
  return true;
}

void WsWire::enter_link(Turn turn) {
  std::optional<Turn> now;
  {
    sync::MutexLock lock(mutex_);
    now = enter_locked(Owner::Link, std::move(turn));
  }
  if (now) (*now)(true);
}

void WsWire::leave_link(bool broken) {
  std::optional<Turn> next;
  {
    sync::MutexLock lock(mutex_);
    if (broken && !closed_ && fd_ >= 0) {
      // Part of a frame went out: nothing can follow it, the connection ends.
      (void)::shutdown(fd_, SHUT_RDWR);
    }
    next = hand_over_locked();
  }
  if (next) (*next)(false);
}

std::optional<WsWire::Turn> WsWire::hand_over_locked() {
  if (waiting_.empty()) {
    owner_ = Owner::None;
    return std::nullopt;
  }
  Waiter next = std::move(waiting_.front());
  waiting_.pop_front();
  owner_ = next.owner;
  return std::move(next.turn);
}

void WsWire::attach(int fd) {
  sync::MutexLock lock(mutex_);
  fd_ = fd;
}

std::expected<std::size_t, boost::system::error_code> WsWire::send(std::span<const iovec> iov) {
  sync::MutexLock lock(mutex_);
  if (closed_ || fd_ < 0) return std::unexpected(boost::system::error_code(asio::error::bad_descriptor));
  return send_gathered(fd_, iov);
}

std::expected<int, boost::system::error_code> WsWire::duplicate() {
  sync::MutexLock lock(mutex_);
  if (closed_ || fd_ < 0) return std::unexpected(boost::system::error_code(asio::error::bad_descriptor));
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  return copy;
}

bool WsWire::close_sent() {
  sync::MutexLock lock(mutex_);
  return close_sent_;
}

void WsWire::close(asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
  sync::MutexLock lock(mutex_);
  if (owner_ == Owner::Link && !closed_ && fd_ >= 0) {
    // The link's frame may wait for the socket on a duplicate, which the close alone would
    // not wake.
    (void)::shutdown(fd_, SHUT_RDWR);
  }
  closed_ = true;
  socket.close(ec);
}

}  // namespace detail

namespace {

using ReadOutcome = std::pair<boost::system::error_code, std::size_t>;

// One receive into `iov`, waiting on `waits` only while nothing is queued.
asio::awaitable<ReadOutcome> receive_some(int fd, std::shared_ptr<DescriptorWaits> waits, std::array<iovec, 16> iov,
                                          std::size_t count) {
  if (count == 0) co_return ReadOutcome{};
  for (;;) {
    if (fd < 0) co_return ReadOutcome{asio::error::bad_descriptor, 0};
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n > 0) co_return ReadOutcome{{}, static_cast<std::size_t>(n)};
    if (n == 0) co_return ReadOutcome{asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return ReadOutcome{boost::system::error_code(errno, boost::system::system_category()), 0};
    }
    if (const boost::system::error_code ec = co_await waits->wait(asio::socket_base::wait_read)) {
      co_return ReadOutcome{ec, 0};
    }
  }
}

}  // namespace

bool WsSocket::reads_here(const asio::any_io_executor& executor) {
  const asio::io_context* worker = runtime::worker_context();
  return worker != nullptr && &asio::query(executor, asio::execution::context) == worker;
}

void WsSocket::start_read(ReadBuffers into, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                          ReadDone done) {
  const int fd = native_handle();
  if (!read_waits_ && fd >= 0) read_waits_ = std::make_shared<DescriptorWaits>(fd);
  // Started here, on the caller's thread; a receive that needs no wait completes through a
  // post to `executor`, never inside this call.
  auto receive = receive_some(fd, read_waits_, into.iov, into.count);
  asio::co_spawn(executor, std::move(receive),
                 asio::bind_cancellation_slot(slot, [done = std::move(done)](std::exception_ptr failure,
                                                                              ReadOutcome outcome) mutable {
                   if (failure) outcome = ReadOutcome{asio::error::no_memory, 0};
                   done(outcome.first, outcome.second);
                 }));
}

void WsSocket::close_read_waits() {
  if (read_waits_) read_waits_->close();
}

void beast_close_socket(WsSocket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace qurel::links
