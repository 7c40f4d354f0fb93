// The translation of the states of a received list into this node's terms, shared by the
// link-state network and the gossip: psids resolved through what the link learnt earlier,
// neighbour psids turned into identifiers with their weights.
#pragma once

#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qurel::net_protocol {

struct LocalLinkState {
  std::uint64_t sn = 0;
  QurelIdProto qid;
  WhatAmI whatami = WhatAmI::Router;
  std::optional<std::vector<Locator>> locators;
  LinkWeights links;
  bool is_gateway = false;
};

// Translates `states`, received on `link` from `src`: first every entry with an id maps its
// psid to it in the link (and to the node's index when `find` knows the id); then, in order,
// an entry without id is resolved through the link's mappings or dropped with an error line,
// an absent role counts as Router, and neighbour psids without mapping are left out with an
// error line prefixed `name`.
std::vector<LocalLinkState> convert_to_local_link_states(
    std::vector<LinkState> states, network::Link& link, const QurelIdProto& src, std::string_view name,
    const std::function<std::optional<NodeIndex>(const QurelIdProto&)>& find);

}  // namespace qurel::net_protocol

template <>
struct fmt::formatter<qurel::net_protocol::LocalLinkState> : fmt::formatter<std::string_view> {
  auto format(const qurel::net_protocol::LocalLinkState& s, fmt::format_context& ctx) const -> decltype(ctx.out());
};
