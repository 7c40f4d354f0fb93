#include <qurel/links/link_auth_id.hpp>

#include <fmt/format.h>

namespace qurel::links {

std::string_view LinkAuthId::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Tls: return "Tls";
    case Kind::Quic: return "Quic";
    case Kind::Tcp: return "Tcp";
    case Kind::Udp: return "Udp";
    case Kind::Serial: return "Serial";
    case Kind::Unixpipe: return "Unixpipe";
    case Kind::UnixsockStream: return "UnixsockStream";
    case Kind::Vsock: return "Vsock";
    case Kind::Ws: return "Ws";
  }
  return "?";
}

std::string LinkAuthId::debug_string() const {
  if (kind_ != Kind::Tls && kind_ != Kind::Quic) {
    return std::string(kind_name(kind_));
  }
  if (!common_name_) {
    return fmt::format("{}(None)", kind_name(kind_));
  }
  // The name is quoted as a debug string: escape quotes and backslashes.
  std::string quoted;
  for (char c : *common_name_) {
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
    }
    quoted.push_back(c);
  }
  return fmt::format("{}(Some(\"{}\"))", kind_name(kind_), quoted);
}

}  // namespace qurel::links
