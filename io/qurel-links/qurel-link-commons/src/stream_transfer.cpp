#include <qurel/links/stream_transfer.hpp>

#include "last_error.hpp"

#include <qurel/log/log.hpp>

#include <boost/asio/error.hpp>
#include <boost/container/small_vector.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

namespace qurel::links {

namespace {

using boost::system::error_code;

std::atomic<StreamSendmsg> g_sendmsg{nullptr};

using detail::last_error;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

enum class Direction { Write, Read };

// Moves bytes with attempts, waiting for readiness between them: after one successful attempt,
// or (`whole`) once all `size` bytes moved. `bytes` is the caller's buffer; a write only reads
// it. The bytes moved, and the error that stopped it.
asio::awaitable<std::pair<error_code, std::size_t>> transfer(StreamIo& io, Direction direction, std::uint8_t* bytes,
                                                             std::size_t size, bool whole) {
  std::size_t moved = 0;
  while (moved < size) {
    const StreamAttempt a = direction == Direction::Write ? io.try_write({bytes + moved, size - moved})
                                                          : io.try_read({bytes + moved, size - moved});
    if (!a.ec && a.n > 0) {
      moved += a.n;
      if (!whole) break;
      continue;
    }
    if (a.ec && a.ec != asio::error::would_block) co_return std::pair{a.ec, moved};
    if (const error_code ec = co_await io.wait(a.ready_for)) co_return std::pair{ec, moved};
  }
  co_return std::pair{error_code(), moved};
}

// A write's bytes as transfer() takes them; never written through.
std::uint8_t* source(std::span<const std::uint8_t> buffer) { return const_cast<std::uint8_t*>(buffer.data()); }

}  // namespace

StreamAttempt try_send(int fd, std::span<const std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return StreamAttempt::moved(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (would_block(errno)) return StreamAttempt::blocked(asio::socket_base::wait_write);
    return StreamAttempt::failed(last_error());
  }
}

StreamAttempt try_recv(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return StreamAttempt::moved(static_cast<std::size_t>(n));
    if (n == 0) return StreamAttempt::failed(asio::error::eof);
    if (errno == EINTR) continue;
    if (would_block(errno)) return StreamAttempt::blocked(asio::socket_base::wait_read);
    return StreamAttempt::failed(last_error());
  }
}

QError stream_transfer_error(std::string_view direction, const StreamKind& kind, const LinkUnicastTrait& link,
                             const error_code& ec) {
  QError error = QERR("{} error on {} link {}: {}", direction, kind.name, link.to_string(), ec.message());
  if (log::enabled(kind.log_target, log::Level::trace)) {
    log::write(*log::logger_for(kind.log_target), log::Level::trace, error.to_string());
  }
  return error;
}

asio::awaitable<QResult<std::size_t>> stream_write(StreamIo& io, std::span<const std::uint8_t> buffer,
                                                   const StreamKind& kind, const LinkUnicastTrait& link) {
  auto [ec, n] = co_await transfer(io, Direction::Write, source(buffer), buffer.size(), false);
  if (ec) co_return std::unexpected(stream_transfer_error("Write", kind, link, ec));
  co_return n;
}

asio::awaitable<QResult<void>> stream_write_all(StreamIo& io, std::span<const std::uint8_t> buffer,
                                                const StreamKind& kind, const LinkUnicastTrait& link) {
  auto [ec, n] = co_await transfer(io, Direction::Write, source(buffer), buffer.size(), true);
  if (ec) co_return std::unexpected(stream_transfer_error("Write", kind, link, ec));
  co_return QResult<void>{};
}

asio::awaitable<QResult<std::size_t>> stream_read(StreamIo& io, std::span<std::uint8_t> buffer, bool& eof_seen,
                                                  const StreamKind& kind, const LinkUnicastTrait& link) {
  if (eof_seen) co_return std::size_t{0};
  auto [ec, n] = co_await transfer(io, Direction::Read, buffer.data(), buffer.size(), false);
  if (ec == asio::error::eof) {
    eof_seen = true;
    co_return std::size_t{0};
  }
  if (ec) co_return std::unexpected(stream_transfer_error("Read", kind, link, ec));
  co_return n;
}

asio::awaitable<QResult<void>> stream_read_exact(StreamIo& io, std::span<std::uint8_t> buffer, bool& eof_seen,
                                                 const StreamKind& kind, const LinkUnicastTrait& link) {
  error_code ec;
  if (eof_seen && !buffer.empty()) {
    ec = asio::error::eof;
  } else {
    auto [read_ec, n] = co_await transfer(io, Direction::Read, buffer.data(), buffer.size(), true);
    ec = read_ec;
  }
  if (ec == asio::error::eof) eof_seen = true;
  if (ec) co_return std::unexpected(stream_transfer_error("Read", kind, link, ec));
  co_return QResult<void>{};
}

StreamSendmsg set_stream_sendmsg(StreamSendmsg sendmsg_fn) { return g_sendmsg.exchange(sendmsg_fn); }

namespace detail {

std::expected<std::size_t, error_code> send_gathered(int fd, std::span<const iovec> iov) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov.data());
  msg.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
  const StreamSendmsg hook = g_sendmsg.load();
  const ssize_t n = hook != nullptr ? hook(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (would_block(errno)) return std::size_t{0};
  return std::unexpected(last_error());
}

void consume_iovecs(std::span<iovec>& iov, std::size_t n) {
  while (!iov.empty() && n >= iov.front().iov_len) {
    n -= iov.front().iov_len;
    iov = iov.subspan(1);
  }
  if (!iov.empty() && n > 0) {
    iov.front().iov_base = static_cast<std::uint8_t*>(iov.front().iov_base) + n;
    iov.front().iov_len -= n;
  }
}

}  // namespace detail

QResult<std::size_t> stream_try_write(int fd, std::span<const std::uint8_t> buffer, const StreamKind& kind,
                                      const LinkUnicastTrait& link) {
  if (buffer.empty()) return std::size_t{0};
  const StreamAttempt a = try_send(fd, buffer);
  if (!a.ec) return a.n;
  if (a.ec == asio::error::would_block) return std::size_t{0};
  return std::unexpected(stream_transfer_error("Write", kind, link, a.ec));
}

QResult<std::size_t> stream_try_write_vectored(int fd, std::span<const std::span<const std::uint8_t>> buffers,
                                               const StreamKind& kind, const LinkUnicastTrait& link) {
  boost::container::small_vector<iovec, 80> iov;
  for (const auto& b : buffers) {
    if (!b.empty()) iov.push_back(iovec{const_cast<std::uint8_t*>(b.data()), b.size()});
  }
  if (iov.empty()) return std::size_t{0};
  for (;;) {
    auto sent = detail::send_gathered(fd, iov);
    if (sent) return *sent;
    if (sent.error() == asio::error::interrupted) continue;
    return std::unexpected(stream_transfer_error("Write", kind, link, sent.error()));
  }
}

}  // namespace qurel::links
