// The address functions of "tls" locators: the host part, the TLS server name presented and
// checked on connect, and the socket address to connect to or listen on.
// Thread safety: free functions.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qurel::links {

// A DNS name or an IP address (IPv6 without brackets).
struct TlsServerName {
  enum class Kind : std::uint8_t { DnsName, IpAddress };
  Kind kind;
  std::string text;

  friend bool operator==(const TlsServerName&, const TlsServerName&) = default;
};

// The text before the last ":" (brackets of an IPv6 host kept). Error: "Invalid TLS address".
QResult<std::string> get_tls_host(std::string_view address);

// The host as a server name: an IP literal ("[::1]:7447" gives the address ::1) or a DNS
// name. Errors: "Invalid TLS address"; "invalid TLS server name: {host}".
QResult<TlsServerName> get_tls_server_name(std::string_view address);

// The first socket address of "host:port", a literal without a lookup. Errors: the
// resolver's; "Couldn't resolve TLS locator address: {}" when it found nothing.
asio::awaitable<QResult<SocketAddr>> get_tls_addr(std::string_view address);

}  // namespace qurel::links

// The debug form: DnsName("localhost"), IpAddress(::1).
template <>
struct fmt::formatter<qurel::links::TlsServerName> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::links::TlsServerName& name, FormatContext& ctx) const {
    const bool dns = name.kind == qurel::links::TlsServerName::Kind::DnsName;
    return fmt::formatter<std::string_view>::format(
        dns ? fmt::format("DnsName(\"{}\")", name.text) : fmt::format("IpAddress({})", name.text), ctx);
  }
};
