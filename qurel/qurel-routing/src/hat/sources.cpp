#include <qurel/net/routing/hat/sources.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace qurel::net::routing::hat {

Sources Sources::with_mode(std::span<const protocol::QurelIdProto> ids, protocol::WhatAmI mode) && {
  std::vector<protocol::QurelIdProto>& list = mode == protocol::WhatAmI::Router ? routers
                                              : mode == protocol::WhatAmI::Peer ? peers
                                                                                : clients;
  list.insert(list.end(), ids.begin(), ids.end());
  return std::move(*this);
}

void Sources::extend(const Sources& other) {
  routers.insert(routers.end(), other.routers.begin(), other.routers.end());
  peers.insert(peers.end(), other.peers.begin(), other.peers.end());
  clients.insert(clients.end(), other.clients.begin(), other.clients.end());
}

std::string Sources::debug_string() const {
  return fmt::format("Sources {{ routers: [{}], peers: [{}], clients: [{}] }}", fmt::join(routers, ", "),
                     fmt::join(peers, ", "), fmt::join(clients, ", "));
}

void to_json(nlohmann::ordered_json& json, const Sources& sources) {
  auto ids = [](const std::vector<protocol::QurelIdProto>& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& id : list) array.push_back(id.to_string());
    return array;
  };
  json = nlohmann::ordered_json::object();
  json["routers"] = ids(sources.routers);
  json["peers"] = ids(sources.peers);
  json["clients"] = ids(sources.clients);
}

}  // namespace qurel::net::routing::hat
