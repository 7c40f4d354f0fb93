// Locality: which sessions a publisher's or querier's matching status (and, later, the session
// API's destination options) counts: only sessions of this process, only what lies beyond it,
// or both. The session API uses this same type.
// Debug texts: "SessionLocal", "Remote", "Any".
// Thread safety: a value type.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace qurel::net {

enum class Locality : std::uint8_t { SessionLocal = 0, Remote = 1, Any = 2 };

constexpr std::string_view locality_name(Locality locality) {
  switch (locality) {
    case Locality::SessionLocal:
      return "SessionLocal";
    case Locality::Remote:
      return "Remote";
    case Locality::Any:
      return "Any";
  }
  return "Any";
}

}  // namespace qurel::net

template <>
struct fmt::formatter<qurel::net::Locality> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::net::Locality l, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::net::locality_name(l), ctx);
  }
};
