#include "linkstate/translation.hpp"

#include <qurel/log/log.hpp>
#include <qurel/protocol/optional_debug.hpp>

#include <fmt/ranges.h>

namespace qurel::net_protocol {

namespace detail::translation {
constexpr const char* kTarget = "qurel::net::protocol";
}  // namespace detail::translation

std::vector<LocalLinkState> convert_to_local_link_states(
    std::vector<LinkState> states, network::Link& link, const QurelIdProto& src, std::string_view name,
    const std::function<std::optional<NodeIndex>(const QurelIdProto&)>& find) {
  // Ids first: a list names each node once, and an entry may list as neighbour a node that a
  // later entry of the same list introduces (a node describes itself before its neighbours).
  for (const LinkState& s : states) {
    if (!s.qid) continue;
    link.mappings.insert_or_assign(s.psid, *s.qid);
    if (auto index = find(*s.qid)) link.local_mappings.insert_or_assign(s.psid, *index);
  }
  std::vector<LocalLinkState> out;
  out.reserve(states.size());
  for (LinkState& s : states) {
    std::optional<QurelIdProto> qid = s.qid;
    if (!qid) {
      auto mapped = link.mappings.find(s.psid);
      if (mapped == link.mappings.end()) {
        QLOG(error, detail::translation::kTarget, "Received LinkState from {} with unknown node mapping {}", src,
             s.psid);
        continue;
      }
      qid = mapped->second;
    }
    LocalLinkState local{.sn = s.sn,
                         .qid = *qid,
                         .whatami = s.whatami.value_or(WhatAmI::Router),
                         .locators = std::move(s.locators),
                         .links = {},
                         .is_gateway = s.is_gateway};
    for (std::size_t i = 0; i < s.links.size(); ++i) {
      auto neighbour = link.mappings.find(s.links[i]);
      if (neighbour == link.mappings.end()) {
        QLOG(error, detail::translation::kTarget, "{} Received LinkState from {} with unknown link mapping {}", name,
             src, s.links[i]);
        continue;
      }
      const std::uint16_t weight = s.link_weights && i < s.link_weights->size() ? (*s.link_weights)[i] : 0;
      local.links.insert_or_assign(neighbour->second, LinkEdgeWeight(weight));
    }
    QLOG(trace, detail::translation::kTarget, "{} Received from {} mapped: {}", name, src, local);
    out.push_back(std::move(local));
  }
  return out;
}

}  // namespace qurel::net_protocol

auto fmt::formatter<qurel::net_protocol::LocalLinkState>::format(const qurel::net_protocol::LocalLinkState& s,
                                                                 fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  std::vector<std::string> links;
  for (const auto& [qid, weight] : s.links) links.push_back(fmt::format("{}: {}", qid, weight));
  return fmt::formatter<std::string_view>::format(
      fmt::format("LocalLinkState {{ sn: {}, qid: {}, whatami: {}, locators: {}, links: {{{}}}, is_gateway: {} }}",
                  s.sn, s.qid, s.whatami, qurel::protocol::optional_debug(s.locators), fmt::join(links, ", "),
                  s.is_gateway),
      ctx);
}
