#include <qurel/links/dscp.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/net.hpp>
#include <qurel/links/quic_common/quic_socket.hpp>
#include <qurel/links/resolve.hpp>
#include <qurel/runtime/runtime.hpp>

namespace qurel::links::quic {

asio::awaitable<QResult<SocketAddr>> get_quic_addr(std::string_view address) {
  const std::string text(address);
  QResult<std::vector<SocketAddr>> addrs = co_await get_socket_addrs(text);
  if (!addrs) co_return std::unexpected(addrs.error());
  if (addrs->empty()) co_return std::unexpected(QERR("Couldn't resolve QUIC locator address: {}", text));
  co_return addrs->front();
}

asio::awaitable<QResult<QuicSocketConfig>> QuicSocketConfig::create(protocol::Parameters config) {
  const auto wrap = [](const QError& inner) { return QERR("error parsing socket config: {}", inner.message()); };
  QuicSocketConfig out;
  const auto iface = config.get("iface");
  const auto bind = config.get("bind");
  if (iface && bind) {
    co_return std::unexpected(wrap(
        QError("Using Config options `iface` and `bind` in conjunction is unsupported at this time iface \"bind\"")));
  }
  if (iface) out.iface = std::string(*iface);
  if (bind) {
    QResult<SocketAddr> addr = co_await get_quic_addr(*bind);
    if (!addr) co_return std::unexpected(wrap(addr.error()));
    out.bind = *addr;
  }
  QResult<std::optional<std::uint32_t>> dscp = parse_dscp(config);
  if (!dscp) co_return std::unexpected(wrap(dscp.error()));
  out.dscp = *dscp;
  co_return out;
}

QResult<asio::ip::udp::socket> QuicSocketConfig::bind_socket(const SocketAddr& local) const {
  asio::ip::udp::socket socket(runtime::executor(runtime::QRuntime::Rx));
  boost::system::error_code ec;
  socket.open(local.udp().protocol(), ec);
  if (!ec) socket.bind(local.udp(), ec);
  if (ec) {
    return std::unexpected(
        error_of_kind_if<AddressInUse>(is_address_in_use(ec), sys_error(fmt::format("bind {}", local), ec).message()));
  }
  if (dscp) {
    if (const std::error_code dscp_ec = set_dscp(socket, local, *dscp)) {
      return std::unexpected(sys_error(fmt::format("set DSCP {:#x} on {}", *dscp, local), dscp_ec));
    }
  }
  if (iface) QTRY(net::set_bind_to_device_udp_socket(socket, *iface));
  return socket;
}

}  // namespace qurel::links::quic
