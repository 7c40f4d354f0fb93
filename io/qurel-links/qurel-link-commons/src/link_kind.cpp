#include <qurel/links/link_kind.hpp>

namespace qurel::links {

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

}  // namespace qurel::links
