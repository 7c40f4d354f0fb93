#include <qurel/links/dscp.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/net.hpp>
#include <qurel/links/tcp_socket_config.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/protocol/parse_integer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

namespace qurel::links {

namespace {

using asio::ip::tcp;

// "{addr}: {system error}", of kind AddressInUse when another socket holds the address.
QError addr_error(const SocketAddr& addr, const boost::system::error_code& ec) {
  const std::error_code error(ec.value(), std::system_category());
  return error_of_kind_if<AddressInUse>(is_address_in_use(error), sys_error(to_string(addr), error).message());
}

QError plain_error(const boost::system::error_code& ec) {
  return QError::from_io(std::error_code(ec.value(), std::system_category()));
}

// A buffer size: any text that is not an unsigned 32-bit decimal gets the one message.
constexpr protocol::IntegerRule buffer_size_rule(std::string_view message) {
  return {.max = 0xffffffff, .empty = message, .invalid = message, .too_large = message};
}

}  // namespace

QResult<std::optional<std::uint32_t>> read_buffer_size(const protocol::Parameters& config, std::string_view key,
                                                       std::string_view message) {
  const std::optional<std::string_view> text = config.get(key);
  if (!text) {
    return std::optional<std::uint32_t>{};
  }
  const std::uint64_t size = QTRY(protocol::parse_integer(*text, buffer_size_rule(message)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(size));
}

QResult<void> TcpSocketConfig::read_buffer_sizes(const protocol::Parameters& config) {
  const std::optional<std::uint32_t> receive =
      QTRY(read_buffer_size(config, "so_rcvbuf", "Unknown TCP read buffer size argument: {}"));
  const std::optional<std::uint32_t> send =
      QTRY(read_buffer_size(config, "so_sndbuf", "Unknown TCP write buffer size argument: {}"));
  if (receive) {
    receive_buffer_size = receive;
  }
  if (send) {
    send_buffer_size = send;
  }
  return {};
}

QResult<tcp::socket> TcpSocketConfig::socket_with_config(const asio::any_io_executor& executor,
                                                        const SocketAddr& addr) const {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(addr.is_ipv6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) {
    return std::unexpected(plain_error(ec));
  }
  if (interface) {
    QTRY(net::set_bind_to_device_tcp_socket(socket, *interface));
  }
  if (send_buffer_size) {
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(*send_buffer_size)), ec);
    if (ec) {
      return std::unexpected(plain_error(ec));
    }
  }
  if (receive_buffer_size) {
    socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(*receive_buffer_size)), ec);
    if (ec) {
      return std::unexpected(plain_error(ec));
    }
  }
  if (dscp) {
    if (const std::error_code err = set_dscp(socket, addr, *dscp)) {
      return std::unexpected(QError::from_io(err));
    }
  }
  return socket;
}

QResult<ListeningTcp> TcpSocketConfig::new_listener(const asio::any_io_executor& executor,
                                                    const SocketAddr& addr) const {
  tcp::socket socket = QTRY(socket_with_config(executor, addr));
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) {
    return std::unexpected(plain_error(ec));
  }
  socket.bind(addr.tcp(), ec);
  if (ec) {
    return std::unexpected(addr_error(addr, ec));
  }
  const tcp::socket::protocol_type protocol = addr.is_ipv6() ? tcp::v6() : tcp::v4();
  tcp::acceptor acceptor(executor);
  acceptor.assign(protocol, socket.release(), ec);
  if (ec) {
    return std::unexpected(addr_error(addr, ec));
  }
  acceptor.listen(1024, ec);
  if (ec) {
    return std::unexpected(addr_error(addr, ec));
  }
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    return std::unexpected(addr_error(addr, ec));
  }
  return ListeningTcp{std::move(acceptor), SocketAddr::from(local)};
}

asio::awaitable<QResult<ConnectedTcp>> TcpSocketConfig::new_link(SocketAddr dst) const {
  auto executor = co_await asio::this_coro::executor;
  QResult<tcp::socket> made = socket_with_config(executor, dst);
  if (!made) {
    co_return std::unexpected(made.error());
  }
  tcp::socket socket = std::move(*made);
  boost::system::error_code ec;
  if (bind_address) {
    if (bind_address->ip.is_v4() && dst.ip.is_v6()) {
      co_return std::unexpected(
          QERR("Protocols must match: Cannot bind to IPv4 {} and connect to IPv6 {}", *bind_address, dst));
    }
    if (bind_address->ip.is_v6() && dst.ip.is_v4()) {
      co_return std::unexpected(
          QERR("Protocols must match: Cannot bind to IPv6 {} and connect to IPv4 {}", *bind_address, dst));
    }
    socket.bind(bind_address->tcp(), ec);
    if (ec) {
      co_return std::unexpected(addr_error(*bind_address, ec));
    }
  }
  auto [connect_ec] = co_await socket.async_connect(dst.tcp(), asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    co_return std::unexpected(addr_error(dst, connect_ec));
  }
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) {
    co_return std::unexpected(addr_error(dst, ec));
  }
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    co_return std::unexpected(addr_error(dst, ec));
  }
  co_return ConnectedTcp{std::move(socket), SocketAddr::from(local), SocketAddr::from(peer)};
}

}  // namespace qurel::links
