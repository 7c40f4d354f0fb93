// The node description of a node's admin space: one JSON document of the node's id, long
// version, configured metadata, listening locators, transport peers and started plug-ins,
// answered on the admin root key. Private to the library.
//  - long_version: the stack's version text, " built with ", and the compiler; computed once.
//  - NodeDescription and its session entries: what the document is written from.
//    description_json writes it: compact, every object's keys in ascending order.
//  - local_data (handlers.hpp): the handler. It answers on the root key whatever else the query
//    matches; a document that cannot be written is logged ("Error serializing AdminSpace
//    reply: {}") and not sent.
//  - gather_sessions: the entries of a node's transports, read from its transport manager.
// Locators and link records come from the manager's listings and the link descriptors, never
// from listener endpoints, whose configuration part may hold keys: nothing secret leaves.
// Thread safety: pure functions but gather_sessions, which blocks the calling thread on the
// "net" pool (it must not run on a current-thread runtime).
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qurel::config {
class ExpandedConfig;
}  // namespace qurel::config

namespace qurel::transport {
class TransportManager;
}  // namespace qurel::transport

namespace qurel::adminspace {

// "v<version>-<40-hex commit> built with g++ <compiler version>". The reference lives as long
// as the process.
const std::string& long_version();

// A unicast transport. Gone (closed while it was read): no peer, role or links, not shm, no
// weight, no region.
struct UnicastSessionEntry {
  std::vector<links::Link> links;
  std::optional<protocol::QurelIdProto> peer;
  std::optional<protocol::WhatAmI> whatami;
  // None: "unknown".
  std::optional<protocol::Region> region;
  bool shm = false;
  // The link-state weights toward the peer; none when the graph has no entry for it.
  std::optional<net::routing::hat::LinkInfo> weight;
};

// A peer learnt on a multicast transport.
struct MulticastSessionEntry {
  // None: "unknown" (the transport closed, or its link has no group).
  std::optional<protocol::Locator> group;
  std::vector<links::Link> links;
  protocol::QurelIdProto peer;
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
};

using SessionEntry = std::variant<UnicastSessionEntry, MulticastSessionEntry>;

struct PluginEntry {
  std::string id;
  std::string name;
  std::string path;
};

struct NodeDescription {
  protocol::QurelIdProto qid;
  std::string version;
  std::vector<protocol::Locator> locators;
  std::vector<SessionEntry> sessions;
  std::vector<PluginEntry> plugins;
};

// The compact document of `node` with `metadata` copied as it stands. Error: the writer's
// (text that is not UTF-8).
QResult<std::string> description_json(const NodeDescription& node, const nlohmann::json& metadata);

// The entries of every unicast transport of `manager` in its order, then of every peer of
// every multicast transport; `weights` gives the weights by peer, `config` the regions.
std::vector<SessionEntry> gather_sessions(const transport::TransportManager& manager,
                                          const net::routing::hat::LinksInfo& weights,
                                          const config::ExpandedConfig& config);

}  // namespace qurel::adminspace
