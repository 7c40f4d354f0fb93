#include "adminspace/local_data.hpp"

#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/protocol/weights.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/plugin/compatibility_check.hpp>
#include <qurel/plugin/manager.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <nlohmann/json.hpp>

#include "adminspace/adminspace.hpp"
#include "adminspace/handlers.hpp"
#include "adminspace/replies.hpp"

namespace qurel::adminspace {

namespace {

using nlohmann::json;

json links_json(const std::vector<links::Link>& links) {
  json out = json::array();
  for (const links::Link& link : links) {
    out.push_back(json{{"dst", link.dst.as_str()}, {"src", link.src.as_str()}});
  }
  return out;
}

// The weights as the network graph writes them; the document's own object type then sorts
// their keys like every other object's.
json weight_json(const std::optional<net::routing::hat::LinkInfo>& weight) {
  if (!weight) return nullptr;
  nlohmann::ordered_json written;
  to_json(written, *weight);
  return json::parse(written.dump());
}

json entry_json(const UnicastSessionEntry& e) {
  return json{{"links", links_json(e.links)},
              {"peer", e.peer ? e.peer->to_string() : std::string("unknown")},
              {"region", e.region ? e.region->to_string() : std::string("unknown")},
              {"shm", e.shm},
              {"weight", weight_json(e.weight)},
              {"whatami", e.whatami ? std::string(protocol::whatami_to_str(*e.whatami)) : std::string("unknown")}};
}

json entry_json(const MulticastSessionEntry& e) {
  return json{{"group", e.group ? std::string(e.group->as_str()) : std::string("unknown")},
              {"links", links_json(e.links)},
              {"peer", e.peer.to_string()},
              {"whatami", std::string(protocol::whatami_to_str(e.whatami))}};
}

UnicastSessionEntry unicast_entry(const transport::TransportUnicast& transport,
                                  const net::routing::hat::LinksInfo& weights, const config::ExpandedConfig& config) {
  UnicastSessionEntry entry;
  if (auto links = transport.get_links()) entry.links = std::move(*links);
  if (auto qid = transport.get_qid()) {
    entry.peer = *qid;
    if (auto found = weights.find(*qid); found != weights.end()) entry.weight = found->second;
  }
  if (auto whatami = transport.get_whatami()) entry.whatami = *whatami;
  if (auto shm = transport.is_shm()) entry.shm = *shm;
  auto peer = transport.get_peer();
  auto bound = transport.get_bound();
  if (peer && bound) {
    // A failed classification only leaves the region unknown.
    if (auto region = net::runtime::compute_region_of(*peer, config, *bound)) entry.region = region->first;
  }
  return entry;
}

}  // namespace

const std::string& long_version() {
  // Never destroyed: admin queries read it on pool threads, which may outlive static destruction.
  static const std::string& version =
      *new std::string(std::string(plugin::host_compatibility().qurel_version) + " built with g++ " + __VERSION__);
  return version;
}

QResult<std::string> description_json(const NodeDescription& node, const nlohmann::json& metadata) {
  json locators = json::array();
  for (const protocol::Locator& locator : node.locators) locators.push_back(locator.as_str());
  json sessions = json::array();
  for (const SessionEntry& entry : node.sessions) {
    sessions.push_back(std::visit([](const auto& e) { return entry_json(e); }, entry));
  }
  json plugins = json::object();
  for (const PluginEntry& p : node.plugins) plugins[p.id] = json{{"name", p.name}, {"path", p.path}};
  const json document{{"locators", std::move(locators)}, {"metadata", metadata},
                      {"plugins", std::move(plugins)},   {"qid", node.qid.to_string()},
                      {"sessions", std::move(sessions)}, {"version", node.version}};
  try {
    return document.dump();
  } catch (const json::exception& e) {
    return std::unexpected(QERR("{}", e.what()));
  }
}

std::vector<SessionEntry> gather_sessions(const transport::TransportManager& manager,
                                          const net::routing::hat::LinksInfo& weights,
                                          const config::ExpandedConfig& config) {
  std::vector<SessionEntry> out;
  for (const transport::TransportUnicast& transport : manager.get_transports_unicast_blocking()) {
    out.emplace_back(unicast_entry(transport, weights, config));
  }
  for (const transport::TransportMulticast& transport : manager.get_transports_multicast_blocking()) {
    auto peers = transport.get_peers();
    if (!peers) continue;
    std::optional<protocol::Locator> group;
    if (auto link = transport.get_link()) group = link->group;
    for (transport::TransportPeer& peer : *peers) {
      out.emplace_back(MulticastSessionEntry{
          .group = group, .links = std::move(peer.links), .peer = peer.qid, .whatami = peer.whatami});
    }
  }
  return out;
}

void local_data(keyexpr base, const AdminContext& context, Query query) {
  const net::runtime::Runtime& runtime = context.runtime;
  const transport::TransportManager manager = net::runtime::manager(runtime);
  NodeDescription node{.qid = runtime->qid(), .version = long_version(), .locators = {}, .sessions = {}, .plugins = {}};
  net::runtime::with_plugins(runtime, [&](plugin::PluginsManager& plugins) {
    for (plugin::PluginRecord& record : plugins.plugins()) {
      if (record.started() == nullptr) continue;
      node.plugins.push_back(
          {.id = std::string(record.id()), .name = std::string(record.name()), .path = std::string(record.path())});
    }
  });
  node.locators = manager.get_locators();
  const net::routing::hat::LinksInfo weights = net::runtime::get_links_info(runtime);
  // A copy for the regions: no lock is held while the transports are listed.
  const config::ExpandedConfig config = *net::runtime::live_config(runtime).lock();
  node.sessions = gather_sessions(manager, weights, config);
  const nlohmann::json metadata = (*net::runtime::live_config(runtime).lock())->metadata;
  QResult<std::string> document = description_json(node, metadata);
  if (!document) {
    QLOG(error, kAdminSpaceLog, "Error serializing AdminSpace reply: {}", document.error());
    return;
  }
  QLOG(trace, kAdminSpaceLog, "AdminSpace router_data: {}", *document);
  send_reply(query, KeyExpr(base), std::move(*document), kJson);
}

}  // namespace qurel::adminspace
