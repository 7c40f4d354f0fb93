#include <qurel/links/dscp.hpp>
#include <qurel/links/resolve.hpp>
#include <qurel/links/tcp/tcp_link_config.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>


namespace qurel::links {

asio::awaitable<QResult<std::vector<SocketAddr>>> get_tcp_addrs(std::string_view address) {
  co_return co_await get_socket_addrs(address);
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
  QResult<void> sizes = out.socket.read_buffer_sizes(config);
  if (!sizes) {
    co_return std::unexpected(std::move(sizes.error()));
  }
  co_return out;
}

}  // namespace qurel::links
