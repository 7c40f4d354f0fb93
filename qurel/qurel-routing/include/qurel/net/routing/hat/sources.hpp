// Sources: the nodes that are the sources of a declaration, by role: routers, peers and
// clients (any other role). The lists keep insertion order and may repeat an id. The admin
// space lists them as a JSON object with the keys "routers", "peers", "clients" in that order.
// Thread safety: a plain value type.
#pragma once

#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/whatami.hpp>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <vector>

namespace qurel::net::routing::hat {

struct Sources {
  std::vector<protocol::QurelIdProto> routers{};
  std::vector<protocol::QurelIdProto> peers{};
  std::vector<protocol::QurelIdProto> clients{};

  // Appends `ids` to the list of `mode`: routers for Router, peers for Peer, clients for any
  // other role.
  Sources with_mode(std::span<const protocol::QurelIdProto> ids, protocol::WhatAmI mode) &&;
  // Appends the other's three lists to these, keeping duplicates.
  void extend(const Sources& other);

  bool empty() const { return routers.empty() && peers.empty() && clients.empty(); }

  // "Sources { routers: [..], peers: [..], clients: [..] }".
  std::string debug_string() const;

  friend bool operator==(const Sources&, const Sources&) = default;
};

// {"routers": [..], "peers": [..], "clients": [..]}, ids as their hex text.
void to_json(nlohmann::ordered_json& json, const Sources& sources);

}  // namespace qurel::net::routing::hat

template <>
struct fmt::formatter<qurel::net::routing::hat::Sources> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::net::routing::hat::Sources& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(s.debug_string(), ctx);
  }
};
