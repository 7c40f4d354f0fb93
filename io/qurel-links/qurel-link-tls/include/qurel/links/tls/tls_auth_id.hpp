// TlsAuthId: the common name of a TLS peer's certificate, the identity a TLS link reports.
// Its debug form is "Common Name: {name}" or "Common Name: None".
// Thread safety: a plain value type.
#pragma once

#include <qurel/links/link_auth_id.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace qurel::links {

struct TlsAuthId {
  std::optional<std::string> auth_value;

  LinkAuthId to_link_auth_id() const { return LinkAuthId::tls(auth_value); }
};

}  // namespace qurel::links

template <>
struct fmt::formatter<qurel::links::TlsAuthId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::links::TlsAuthId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("Common Name: {}", id.auth_value ? *id.auth_value : std::string("None")), ctx);
  }
};
