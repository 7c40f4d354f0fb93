#include <qurel/protocol/whatami.hpp>
#include <qurel/protocol/whatami_matcher.hpp>

namespace qurel::protocol {

std::string_view whatami_to_str(WhatAmI w) {
  switch (w) {
    case WhatAmI::Router:
      return "router";
    case WhatAmI::Peer:
      return "peer";
    case WhatAmI::Client:
      return "client";
  }
  return "unknown";
}

QResult<WhatAmI> whatami_from_str(std::string_view text) {
  for (WhatAmI w : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) {
    if (text == whatami_to_str(w)) {
      return w;
    }
  }
  return std::unexpected(QERR("unknown variant `{}`, expected one of `router`, `peer`, `client`", text));
}

std::optional<WhatAmI> whatami_from_u8(std::uint8_t value) {
  switch (value) {
    case 1:
      return WhatAmI::Router;
    case 2:
      return WhatAmI::Peer;
    case 4:
      return WhatAmI::Client;
    default:
      return std::nullopt;
  }
}

std::uint8_t whatami_to_wire_code(WhatAmI w) {
  switch (w) {
    case WhatAmI::Router:
      return 0;
    case WhatAmI::Peer:
      return 1;
    case WhatAmI::Client:
      return 2;
  }
  return 0;
}

std::optional<WhatAmI> whatami_from_wire_code(std::uint8_t code) {
  switch (code) {
    case 0:
      return WhatAmI::Router;
    case 1:
      return WhatAmI::Peer;
    case 2:
      return WhatAmI::Client;
    default:
      return std::nullopt;
  }
}

std::vector<WhatAmI> WhatAmIMatcher::roles() const {
  std::vector<WhatAmI> out;
  for (WhatAmI w : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) {
    if (matches(w)) {
      out.push_back(w);
    }
  }
  return out;
}

}  // namespace qurel::protocol
