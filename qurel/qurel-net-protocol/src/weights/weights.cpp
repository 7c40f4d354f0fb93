#include <qurel/config/config.hpp>
#include <qurel/config/sections/routing.hpp>
#include <qurel/config/sections/scouting.hpp>
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/protocol/weights.hpp>

#include <nlohmann/json.hpp>

namespace qurel::net_protocol {

namespace detail::weights {

using ::qurel::protocol::QurelIdProto;
using ::qurel::protocol::WhatAmI;
using ::qurel::protocol::WhatAmIMatcher;

// The gossip and multicast sections carry the two settings under the same names.
template <class Section>
AutoConnect rule_of(const Section& section, WhatAmI mode, QurelIdProto qid) {
  std::optional<WhatAmIMatcher> matcher = config::for_mode(section.autoconnect, mode);
  if (!matcher) matcher = mode == WhatAmI::Router ? WhatAmIMatcher::empty() : WhatAmIMatcher::all();
  std::optional<AutoConnect::Strategy> strategy = config::for_mode(section.autoconnect_strategy, mode);
  if (!strategy) strategy = config::Unique<config::AutoConnectStrategy>{config::AutoConnectStrategy::Always};
  return AutoConnect(std::move(*strategy), *matcher, qid);
}

}  // namespace detail::weights

QResult<LinkWeights> link_weights_from_config(const std::vector<config::TransportWeight>& weights) {
  LinkWeights out;
  for (const config::TransportWeight& w : weights) {
    if (!out.emplace(w.dst_qid.id, LinkEdgeWeight(w.weight)).second) {
      return std::unexpected(
          QERR("{} config contains a duplicate qid value for transport weight: {}", "[Routers Network]", w.dst_qid.id));
    }
  }
  return out;
}

AutoConnect AutoConnect::gossip(const config::Config& config, ::qurel::protocol::WhatAmI mode,
                                ::qurel::protocol::QurelIdProto qid) {
  return detail::weights::rule_of(config.scouting.gossip, mode, qid);
}

AutoConnect AutoConnect::multicast(const config::Config& config, ::qurel::protocol::WhatAmI mode,
                                   ::qurel::protocol::QurelIdProto qid) {
  return detail::weights::rule_of(config.scouting.multicast, mode, qid);
}

AutoConnect AutoConnect::disabled(::qurel::protocol::QurelIdProto qid) {
  return AutoConnect(config::Unique<config::AutoConnectStrategy>{config::AutoConnectStrategy::Always},
                     ::qurel::protocol::WhatAmIMatcher::empty(), qid);
}

bool AutoConnect::should_autoconnect(const ::qurel::protocol::QurelIdProto& qid,
                                     ::qurel::protocol::WhatAmI whatami) const {
  if (!matcher_.matches(whatami)) return false;
  std::optional<config::AutoConnectStrategy> strategy = config::for_target(strategy_, whatami);
  if (!strategy) return true;
  switch (*strategy) {
    case config::AutoConnectStrategy::Always:
      return true;
    case config::AutoConnectStrategy::GreaterQid:
      return qid_ > qid;
  }
  return false;
}

}  // namespace qurel::net_protocol

namespace qurel::net::routing::hat {

void to_json(nlohmann::ordered_json& j, const LinkInfo& info) {
  auto optional = [](const std::optional<std::uint16_t>& w) { return w ? nlohmann::ordered_json(*w) : nullptr; };
  j = nlohmann::ordered_json::object();
  j["src_weight"] = optional(info.src_weight);
  j["dst_weight"] = optional(info.dst_weight);
  j["actual_weight"] = info.actual_weight;
}

}  // namespace qurel::net::routing::hat
