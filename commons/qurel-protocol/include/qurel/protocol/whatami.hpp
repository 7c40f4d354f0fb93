// WhatAmI: a node's role. In memory (and in cookies) router 1, peer 2, client 4; as text
// "router", "peer", "client". Init and Hello messages carry a separate 2-bit wire code.
// Thread safety: a plain value type.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qurel::protocol {

enum class WhatAmI : std::uint8_t { Router = 1, Peer = 2, Client = 4 };

inline constexpr WhatAmI kDefaultWhatAmI = WhatAmI::Peer;

std::string_view whatami_to_str(WhatAmI w);

// "router", "peer" or "client", matched exactly. Error: "unknown variant `{}`, expected one
// of `router`, `peer`, `client`".
QResult<WhatAmI> whatami_from_str(std::string_view text);

// The in-memory value 1, 2 or 4 (what a cookie stores); nothing for any other byte.
std::optional<WhatAmI> whatami_from_u8(std::uint8_t value);

// The wire code of Init/Hello messages: router 0, peer 1, client 2.
std::uint8_t whatami_to_wire_code(WhatAmI w);
// Nothing for a code other than 0, 1 or 2.
std::optional<WhatAmI> whatami_from_wire_code(std::uint8_t code);

}  // namespace qurel::protocol

template <>
struct fmt::formatter<qurel::protocol::WhatAmI> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::WhatAmI w, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::protocol::whatami_to_str(w), ctx);
  }
};
