// LinkKind: the kind of link a locator's protocol name selects. Protocol names match exactly
// (case-sensitive, whole string). Its formatter gives the variant's name as written.
// Thread safety: a plain value type.
#pragma once

#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace qurel::links {

enum class LinkKind : std::uint8_t {
  Quic,
  QuicDatagram,
  Serial,
  Tcp,
  Tls,
  Udp,
  Unixpipe,
  UnixsockStream,
  Vscock,
  Ws,
};

std::string_view link_kind_name(LinkKind kind);

// "tcp" Tcp, "tls" Tls, "udp" Udp, "ws" Ws, "unixsock-stream" UnixsockStream. Error: "Unicast
// not supported for {} protocol" for any other protocol ("quic" included until the QUIC links
// exist).
QResult<LinkKind> link_kind_try_from(const protocol::Locator& locator);
// The endpoint's locator (its config part dropped), classified as above.
QResult<LinkKind> link_kind_try_from(const protocol::EndPoint& endpoint);

}  // namespace qurel::links

template <>
struct fmt::formatter<qurel::links::LinkKind> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::links::LinkKind kind, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::links::link_kind_name(kind), ctx);
  }
};
