#include <qurel/links/link_kind.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/links/rel_metadata.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/links/tcp/tcp_configurator.hpp>
#include <qurel/links/tls/link_manager_unicast_tls.hpp>
#include <qurel/links/tls/tls_configurator.hpp>
#include <qurel/links/udp/link_manager_multicast_udp.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp/udp_locator_inspector.hpp>
#include <qurel/links/unixsock_stream/link_manager_unicast_unix_socket_stream.hpp>
#include <qurel/links/unixsock_stream/unix_sock_stream_locator_inspector.hpp>
#include <qurel/links/ws/link_manager_unicast_ws.hpp>
#include <qurel/links/ws/ws_locator_inspector.hpp>
#include <qurel/links/tls/tls_locator_inspector.hpp>
#include <qurel/result/assert.hpp>

#include <array>
#include <utility>

namespace qurel::links {

namespace {

// Protocol names and the kind each selects.
constexpr std::array<std::pair<std::string_view, LinkKind>, 5> kProtocols = {{
    {"tcp", LinkKind::Tcp},
    {"tls", LinkKind::Tls},
    {"udp", LinkKind::Udp},
    {"ws", LinkKind::Ws},
    {"unixsock-stream", LinkKind::UnixsockStream},
}};

QError not_available(LinkKind kind) { return QERR("The {} links are not available yet", kind); }

}  // namespace

std::string_view link_kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::Quic: return "Quic";
    case LinkKind::QuicDatagram: return "QuicDatagram";
    case LinkKind::Serial: return "Serial";
    case LinkKind::Tcp: return "Tcp";
    case LinkKind::Tls: return "Tls";
    case LinkKind::Udp: return "Udp";
    case LinkKind::Unixpipe: return "Unixpipe";
    case LinkKind::UnixsockStream: return "UnixsockStream";
    case LinkKind::Vscock: return "Vscock";
    case LinkKind::Ws: return "Ws";
  }
  return "?";
}

QResult<LinkKind> link_kind_try_from(const protocol::Locator& locator) {
  const std::string_view protocol = locator.protocol();
  for (const auto& [name, kind] : kProtocols) {
    if (name == protocol) {
      return kind;
    }
  }
  return std::unexpected(QERR("Unicast not supported for {} protocol", protocol));
}

QResult<LinkKind> link_kind_try_from(const protocol::EndPoint& endpoint) {
  return link_kind_try_from(endpoint.to_locator());
}

QResult<bool> TcpLocatorInspector::is_reliable(const protocol::Locator& locator) {
  return is_reliable_unless_rel_says_otherwise(locator);
}

asio::awaitable<QResult<bool>> TcpLocatorInspector::is_multicast(protocol::Locator) { co_return false; }

QResult<bool> LocatorInspector::is_reliable(const protocol::Locator& locator) {
  const LinkKind kind = QTRY(link_kind_try_from(locator));
  switch (kind) {
    case LinkKind::Tcp: return TcpLocatorInspector::is_reliable(locator);
    case LinkKind::Udp: return UdpLocatorInspector::is_reliable(locator);
    case LinkKind::UnixsockStream: return UnixSockStreamLocatorInspector::is_reliable(locator);
    case LinkKind::Ws: return WsLocatorInspector::is_reliable(locator);
    case LinkKind::Tls: return TlsLocatorInspector::is_reliable(locator);
    case LinkKind::Quic:
    case LinkKind::QuicDatagram: return std::unexpected(not_available(kind));
    case LinkKind::Serial:
    case LinkKind::Unixpipe:
    case LinkKind::Vscock: break;
  }
  QUREL_ASSERT(false, "no protocol name selects the kinds Serial, Unixpipe and Vscock");
  return false;
}

asio::awaitable<QResult<bool>> LocatorInspector::is_multicast(protocol::Locator locator) {
  const QResult<LinkKind> kind = link_kind_try_from(locator);
  if (!kind) {
    co_return std::unexpected(kind.error());
  }
  switch (*kind) {
    case LinkKind::Tcp: co_return co_await TcpLocatorInspector::is_multicast(std::move(locator));
    case LinkKind::Udp: co_return co_await UdpLocatorInspector::is_multicast(std::move(locator));
    case LinkKind::UnixsockStream: co_return co_await UnixSockStreamLocatorInspector::is_multicast(std::move(locator));
    case LinkKind::Ws: co_return co_await WsLocatorInspector::is_multicast(std::move(locator));
    case LinkKind::Tls: co_return co_await TlsLocatorInspector::is_multicast(std::move(locator));
    case LinkKind::Quic:
    case LinkKind::QuicDatagram: co_return std::unexpected(not_available(*kind));
    case LinkKind::Serial:
    case LinkKind::Unixpipe:
    case LinkKind::Vscock: break;
  }
  QUREL_ASSERT(false, "no protocol name selects the kinds Serial, Unixpipe and Vscock");
  co_return false;
}

LinkConfigurations LinkConfigurator::configurations(const config::TransportLinkConf& link) {
  LinkConfigurations out;
  QResult<std::string> tcp = TcpConfigurator().inspect_config(link.tcp);
  if (tcp) {
    out.configs.emplace(LinkKind::Tcp, std::move(*tcp));
  } else {
    out.errors.emplace(LinkKind::Tcp, std::move(tcp.error()));
  }
  QResult<std::string> tls = TlsConfigurator().inspect_config(link.tls);
  if (tls) {
    out.configs.emplace(LinkKind::Tls, std::move(*tls));
  } else {
    out.errors.emplace(LinkKind::Tls, std::move(tls.error()));
  }
  return out;
}

QResult<LinkManagerUnicast> LinkManagerBuilderUnicast::make(NewLinkSender sender, const protocol::EndPoint& endpoint) {
  const LinkKind kind = QTRY(link_kind_try_from(endpoint));
  switch (kind) {
    case LinkKind::Tcp: return std::make_shared<LinkManagerUnicastTcp>(std::move(sender));
    case LinkKind::Udp: return std::make_shared<LinkManagerUnicastUdp>(std::move(sender));
    case LinkKind::UnixsockStream: return std::make_shared<LinkManagerUnicastUnixSocketStream>(std::move(sender));
    case LinkKind::Ws: return std::make_shared<LinkManagerUnicastWs>(std::move(sender));
    case LinkKind::Tls: return std::make_shared<LinkManagerUnicastTls>(std::move(sender));
    case LinkKind::Quic:
    case LinkKind::QuicDatagram: return std::unexpected(not_available(kind));
    case LinkKind::Serial:
    case LinkKind::Unixpipe:
    case LinkKind::Vscock: break;
  }
  QUREL_ASSERT(false, "no protocol name selects the kinds Serial, Unixpipe and Vscock");
  return std::unexpected(not_available(kind));
}

QResult<LinkManagerMulticast> LinkManagerBuilderMulticast::make(LinkKind kind) {
  if (kind == LinkKind::Udp) {
    return std::make_shared<LinkManagerMulticastUdp>();
  }
  return std::unexpected(QERR("Multicast not supported for link {}", kind));
}

}  // namespace qurel::links
