#include "interceptor/transport_match.hpp"

#include <qurel/links/link.hpp>
#include <qurel/log/log.hpp>
#include <qurel/transport/transport_auth_id.hpp>

#include <algorithm>

namespace qurel::net::routing::interceptor {

config::InterceptorLink interceptor_link_of(links::LinkAuthId::Kind kind) {
  using K = links::LinkAuthId::Kind;
  using L = config::InterceptorLink;
  switch (kind) {
    case K::Tls:
      return L::Tls;
    case K::Quic:
      return L::Quic;
    case K::Tcp:
      return L::Tcp;
    case K::Udp:
      return L::Udp;
    case K::Serial:
      return L::Serial;
    case K::Unixpipe:
      return L::Unixpipe;
    case K::UnixsockStream:
      return L::UnixsockStream;
    case K::Vsock:
      return L::Vsock;
    case K::Ws:
      return L::Ws;
  }
  return L::Tcp;
}

bool links_on_interfaces(const transport::TransportUnicast& transport, std::span<const std::string> interfaces) {
  QResult<std::vector<links::Link>> links = transport.get_links();
  if (!links) return true;
  return std::all_of(links->begin(), links->end(), [&](const links::Link& link) {
    return std::any_of(link.interfaces.begin(), link.interfaces.end(), [&](const std::string& name) {
      return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
    });
  });
}

bool links_of_protocols(const transport::TransportUnicast& transport,
                        std::span<const config::InterceptorLink> protocols, const char* log_target) {
  QResult<transport::TransportAuthId> auth = transport.get_auth_ids();
  if (!auth) {
    QLOG(error, log_target, "Error loading transport AuthIds: {}", auth.error());
    return false;
  }
  return std::any_of(auth->link_auth_ids().begin(), auth->link_auth_ids().end(), [&](const links::LinkAuthId& id) {
    return std::find(protocols.begin(), protocols.end(), interceptor_link_of(id.kind())) != protocols.end();
  });
}

}  // namespace qurel::net::routing::interceptor
