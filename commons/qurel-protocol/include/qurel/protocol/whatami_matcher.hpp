// WhatAmIMatcher: a set of node roles held in one byte: the role bits of WhatAmI (router 1,
// peer 2, client 4) plus the marker bit 0x80. The empty set is 0x80, all roles 0x87.
// Thread safety: a plain value type.
#pragma once

#include <qurel/protocol/whatami.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace qurel::protocol {

class WhatAmIMatcher {
 public:
  static constexpr std::uint8_t kMarker = 0x80;
  static constexpr std::uint8_t kRoleBits = 0x07;

  // The empty set.
  constexpr WhatAmIMatcher() = default;

  static constexpr WhatAmIMatcher empty() { return WhatAmIMatcher(); }
  static constexpr WhatAmIMatcher all() { return WhatAmIMatcher(kMarker | kRoleBits); }
  // Keeps only the three role bits of `bits` (as a Scout carries them) and adds the marker.
  static constexpr WhatAmIMatcher from_role_bits(std::uint8_t bits) {
    return WhatAmIMatcher(static_cast<std::uint8_t>(kMarker | (bits & kRoleBits)));
  }

  constexpr WhatAmIMatcher with(WhatAmI w) const {
    return WhatAmIMatcher(static_cast<std::uint8_t>(byte_ | static_cast<std::uint8_t>(w)));
  }
  constexpr bool matches(WhatAmI w) const { return (byte_ & static_cast<std::uint8_t>(w)) != 0; }
  constexpr bool is_empty() const { return (byte_ & kRoleBits) == 0; }

  // The whole byte, marker included.
  constexpr std::uint8_t to_u8() const { return byte_; }
  // The three role bits alone.
  constexpr std::uint8_t role_bits() const { return byte_ & kRoleBits; }

  // The roles in the set in the order router, peer, client (the writer's order).
  std::vector<WhatAmI> roles() const;

  friend constexpr WhatAmIMatcher operator|(WhatAmIMatcher a, WhatAmIMatcher b) {
    return WhatAmIMatcher(static_cast<std::uint8_t>(a.byte_ | b.byte_));
  }
  friend constexpr bool operator==(WhatAmIMatcher, WhatAmIMatcher) = default;

 private:
  constexpr explicit WhatAmIMatcher(std::uint8_t byte) : byte_(byte) {}

  std::uint8_t byte_ = kMarker;
};

}  // namespace qurel::protocol

// "router|peer"; the empty set shows as "".
template <>
struct fmt::formatter<qurel::protocol::WhatAmIMatcher> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::WhatAmIMatcher m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("{}", fmt::join(m.roles(), "|")), ctx);
  }
};
