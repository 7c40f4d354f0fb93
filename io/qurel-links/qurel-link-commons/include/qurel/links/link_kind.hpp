// LinkKind: the kind of link a locator's protocol name selects (the registry classifies;
// each kind's library defines its row of the link-kind table, link_kind_row.hpp). Its
// formatter gives the variant's name as written.
// Thread safety: a plain value type.
#pragma once

#include <fmt/format.h>

#include <cstdint>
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

}  // namespace qurel::links

template <>
struct fmt::formatter<qurel::links::LinkKind> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::links::LinkKind kind, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::links::link_kind_name(kind), ctx);
  }
};
