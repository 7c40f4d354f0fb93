#include <qurel/links/stream_transfer.hpp>
#include <qurel/log/log.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

namespace qurel::links {

namespace {

std::atomic<StreamSendmsg> g_sendmsg{nullptr};

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

QError stream_transfer_error(std::string_view direction, const StreamKind& kind, const LinkUnicastTrait& link,
                             const boost::system::error_code& ec) {
  QError error = QERR("{} error on {} link {}: {}", direction, kind.name, link.to_string(), ec.message());
  if (log::enabled(kind.log_target, log::Level::trace)) {
    log::write(*log::logger_for(kind.log_target), log::Level::trace, error.to_string());
  }
  return error;
}

StreamSendmsg set_stream_sendmsg(StreamSendmsg sendmsg_fn) { return g_sendmsg.exchange(sendmsg_fn); }

namespace detail {

std::expected<std::size_t, boost::system::error_code> send_gathered(int fd, std::span<const iovec> iov) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov.data());
  msg.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
  const StreamSendmsg hook = g_sendmsg.load();
  const ssize_t n = hook != nullptr ? hook(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (would_block(errno)) return std::size_t{0};
  return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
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
  const ssize_t n = ::send(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (would_block(errno)) return std::size_t{0};
  return std::unexpected(
      stream_transfer_error("Write", kind, link, boost::system::error_code(errno, boost::system::system_category())));
}

}  // namespace qurel::links
