#include <qurel/links/interface_names.hpp>
#include <qurel/links/tcp/link_unicast_tcp.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace qurel::links {

namespace {

using asio::ip::tcp;

constexpr StreamKind kTcp{.name = "TCP", .log_target = "qurel::links::tcp"};

Locator tcp_locator(const SocketAddr& addr) {
  QResult<Locator> locator = Locator::create("tcp", to_string(addr), "");
  QUREL_ASSERT(locator.has_value(), "a socket address always makes a tcp locator");
  return std::move(*locator);
}

std::uint16_t mtu_of(tcp::socket& socket, const SocketAddr& local) {
  return tcp_mtu(local.is_ipv6(), read_tcp_mss(socket.native_handle()));
}

// No-delay and the linger, a failure logged as a warning.
tcp::socket configured(tcp::socket socket, const SocketAddr& local, const SocketAddr& remote) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    QLOG(warn, "qurel::links::tcp", "Unable to set NODEALY option on TCP link {} => {}: {}", local, remote,
         ec.message());
  }
  // Dropped again when the link is released, so that no release blocks (StreamSocket).
  socket.set_option(asio::socket_base::linger(true, TCP_LINGER_TIMEOUT), ec);
  if (ec) {
    QLOG(warn, "qurel::links::tcp", "Unable to set LINGER option on TCP link {} => {}: {}", local, remote,
         ec.message());
  }
  return socket;
}

}  // namespace

std::optional<int> read_tcp_mss(int fd) {
  int mss = 0;
  socklen_t len = sizeof mss;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0) {
    return std::nullopt;
  }
  return mss;
}

std::uint16_t tcp_mtu(bool is_ipv6, std::optional<int> mss) {
  const int limit = TCP_DEFAULT_MTU - (is_ipv6 ? 60 : 40);
  // 0 and 1 would give a step of 0 and never end.
  const int value = (mss && *mss > 1) ? *mss : limit;
  const int step = value / 2;
  int target = step;
  while (target + step < limit) {
    target += step;
  }
  return static_cast<std::uint16_t>(std::min(target, limit));
}

LinkUnicastTcp::LinkUnicastTcp(tcp::socket socket, SocketAddr local, SocketAddr remote)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      local_locator_(tcp_locator(local_)),
      remote_locator_(tcp_locator(remote_)),
      mtu_(mtu_of(socket, local_)),
      socket_(configured(std::move(socket), local_, remote_)) {}

LinkUnicastTcp::~LinkUnicastTcp() = default;

std::vector<std::string> LinkUnicastTcp::get_interface_names() const { return get_ip_interface_names(local_); }

std::string LinkUnicastTcp::to_string() const { return fmt::format("{} => {}", local_, remote_); }

asio::awaitable<QResult<std::size_t>> LinkUnicastTcp::write(std::span<const std::uint8_t> buffer, std::uint8_t) {
  co_return co_await stream_write(socket_, buffer, kTcp, *this);
}

asio::awaitable<QResult<void>> LinkUnicastTcp::write_all(std::span<const std::uint8_t> buffer, std::uint8_t) {
  co_return co_await stream_write_all(socket_, buffer, kTcp, *this);
}

asio::awaitable<QResult<void>> LinkUnicastTcp::write_all_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                        std::uint8_t) {
  co_return co_await stream_write_all_vectored(socket_, buffers, kTcp, *this);
}

QResult<std::size_t> LinkUnicastTcp::try_write(std::span<const std::uint8_t> buffer, std::uint8_t) {
  return stream_try_write(socket_.native_handle(), buffer, kTcp, *this);
}

QResult<std::size_t> LinkUnicastTcp::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                 std::uint8_t) {
  return stream_try_write_vectored(socket_.native_handle(), buffers, kTcp, *this);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastTcp::read(std::span<std::uint8_t> buffer, std::uint8_t) {
  co_return co_await stream_read(socket_, buffer, eof_seen_, kTcp, *this);
}

asio::awaitable<QResult<void>> LinkUnicastTcp::read_exact(std::span<std::uint8_t> buffer, std::uint8_t) {
  co_return co_await stream_read_exact(socket_, buffer, eof_seen_, kTcp, *this);
}

asio::awaitable<QResult<void>> LinkUnicastTcp::close() {
  QLOG(trace, "qurel::links::tcp", "Closing TCP link: {}", to_string());
  if (const boost::system::error_code ec = socket_.shutdown_send()) {
    QError error = QERR("TCP link shutdown {}: {}", to_string(), ec.message());
    QLOG(trace, "qurel::links::tcp", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  co_return QResult<void>{};
}

}  // namespace qurel::links
