#include <qurel/links/stream_socket.hpp>
#include <qurel/links/udp/link_multicast_udp.hpp>
#include <qurel/links/udp/pkt_info_udp_socket.hpp>
#include <qurel/links/udp/udp_addrs.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>

#include <algorithm>

namespace qurel::links {

LinkMulticastUdp::LinkMulticastUdp(SocketAddr unicast_addr, asio::ip::udp::socket unicast_socket,
                                   SocketAddr multicast_addr, asio::ip::udp::socket multicast_socket,
                                   std::vector<asio::ip::address> local_ips)
    : unicast_addr_(unicast_addr),
      multicast_addr_(multicast_addr),
      unicast_locator_(socket_addr_to_udp_locator(unicast_addr)),
      multicast_locator_(socket_addr_to_udp_locator(multicast_addr)),
      local_ips_(std::move(local_ips)),
      unicast_socket_(std::move(unicast_socket)),
      multicast_socket_(std::move(multicast_socket)),
      read_waits_(std::make_unique<DescriptorWaits>(multicast_socket_.native_handle())) {}

LinkMulticastUdp::~LinkMulticastUdp() = default;

std::uint16_t LinkMulticastUdp::get_mtu() const { return UDP_DEFAULT_MTU; }

std::string LinkMulticastUdp::to_string() const { return fmt::format("{} => {}", unicast_addr_, multicast_addr_); }

bool LinkMulticastUdp::is_own(const SocketAddr& source) const {
  if (source == unicast_addr_) {
    return true;
  }
  // Bound to an unspecified address, the socket sends from whichever local address the
  // system picks: its port and a local source mark the link's own datagram.
  return unicast_addr_.ip.is_unspecified() && source.port == unicast_addr_.port &&
         (source.ip.is_loopback() || std::find(local_ips_.begin(), local_ips_.end(), source.ip) != local_ips_.end());
}

asio::awaitable<QResult<std::size_t>> LinkMulticastUdp::write(std::span<const std::uint8_t> buffer) {
  auto [ec, n] = co_await unicast_socket_.async_send_to(asio::buffer(buffer.data(), buffer.size()),
                                                        multicast_addr_.udp(), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    QError error = QERR("Write error on UDP link {}: {}", to_string(), ec.message());
    QLOG(trace, "qurel::links::udp", "{}", error.message());
    co_return std::unexpected(std::move(error));
  }
  co_return n;
}

asio::awaitable<QResult<void>> LinkMulticastUdp::write_all(std::span<const std::uint8_t> buffer) {
  do {
    QResult<std::size_t> n = co_await write(buffer);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    buffer = buffer.subspan(std::min(*n, buffer.size()));
  } while (!buffer.empty());
  co_return QResult<void>{};
}

asio::awaitable<QResult<MulticastRead>> LinkMulticastUdp::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto received = co_await recv_with_dst(multicast_socket_, multicast_addr_.port, buffer, read_waits_.get());
    if (!received) {
      QError error = QERR("Read error on UDP link {}: {}", to_string(), received.error().message());
      QLOG(trace, "qurel::links::udp", "{}", error.message());
      co_return std::unexpected(std::move(error));
    }
    if (!is_own(received->peer)) {
      co_return MulticastRead{received->length, socket_addr_to_udp_locator(received->peer)};
    }
  }
}

asio::awaitable<QResult<void>> LinkMulticastUdp::close() {
  QLOG(trace, "qurel::links::udp", "Closing UDP link: {}", to_string());
  boost::system::error_code ec;
  if (multicast_addr_.is_ipv6()) {
    multicast_socket_.set_option(asio::ip::multicast::leave_group(multicast_addr_.ip.to_v6(), 0), ec);
  } else {
    multicast_socket_.set_option(
        asio::ip::multicast::leave_group(multicast_addr_.ip.to_v4(), unicast_addr_.ip.to_v4()), ec);
  }
  if (ec) {
    QError error = QERR("Close error on UDP link {}: {}", to_string(), ec.message());
    QLOG(trace, "qurel::links::udp", "{}", error.message());
    co_return std::unexpected(std::move(error));
  }
  co_return QResult<void>{};
}

}  // namespace qurel::links
