#include <qurel/links/dscp.hpp>
#include <qurel/links/resolve.hpp>
#include <qurel/links/tcp/tcp_link_config.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>

namespace qurel::links {

asio::awaitable<QResult<std::vector<SocketAddr>>> get_tcp_addrs(std::string_view address) {
  co_return co_await get_socket_addrs(address);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

asio::awaitable<QResult<TcpLinkConfig>> TcpLinkConfig::create(protocol::Parameters config) {
  TcpLinkConfig out;
  if (const auto bind = config.get("bind")) {
    QResult<std::vector<SocketAddr>> addrs = co_await get_tcp_addrs(*bind);
    if (!addrs) {
      co_return std::unexpected(addrs.error());
    }
    for (const SocketAddr& addr : *addrs) {
      if (!is_multicast(addr.ip)) {
        out.socket.bind_address = addr;
        break;
      }
    }
  }
  if (const auto iface = config.get("iface")) {
    out.socket.interface = std::string(*iface);
  }
  QResult<std::optional<std::uint32_t>> dscp = parse_dscp(config);
  if (!dscp) {
    co_return std::unexpected(dscp.error());
  }
  out.socket.dscp = *dscp;
  if (const auto rcv = config.get("so_rcvbuf")) {
    out.socket.receive_buffer_size = parse_u32(*rcv);
    if (!out.socket.receive_buffer_size) {
      co_return std::unexpected(QERR("Unknown TCP read buffer size argument: {}", *rcv));
    }
  }
  if (const auto snd = config.get("so_sndbuf")) {
    out.socket.send_buffer_size = parse_u32(*snd);
    if (!out.socket.send_buffer_size) {
      co_return std::unexpected(QERR("Unknown TCP write buffer size argument: {}", *snd));
    }
  }
  co_return out;
}

}  // namespace qurel::links
