// The routing listings of a node's admin space (handlers.hpp):
//  - the entity listings (subscribers, publishers, queryables, queriers, liveliness tokens):
//    one JSON reply per routing resource whose key, joined to the handler's base key,
//    intersects the query, holding the nodes the entities come from ({"routers":[..],
//    "peers":[..],"clients":[..]});
//  - link state: one "text/plain" reply per router or peer region, keyed by the region's text,
//    holding the strategy's graph in Dot form;
//  - route successors: for a query naming "src/<id>/dst/<id>" the next hop on the query's own
//    key, then every next hop the router strategies know under "src/<id>/dst/<id>".
// Each reads the routing tables under their read lock and releases it before it replies: a
// reply travels back through routing on this same thread, which takes that lock again, and
// the lock is not recursive.

#include <qurel/log/span.hpp>
#include <qurel/net/routing/hat/sources.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "adminspace/adminspace.hpp"
#include "adminspace/handlers.hpp"
#include "adminspace/replies.hpp"

namespace qurel::adminspace {

namespace {

using net::routing::ResourceMap;
using net::routing::Tables;
using net::routing::hat::Sources;

using Listing = ResourceMap<Sources> (Tables::*)() const;

// One reply to send once the tables' lock is released.
struct Pending {
  OwnedKeyExpr key;
  std::string payload;
};

std::string sources_json(const Sources& sources) {
  nlohmann::ordered_json written;
  to_json(written, sources);
  try {
    return written.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    return "{}";
  }
}

void resources_data(std::string_view span, Listing listing, keyexpr base, const net::runtime::Runtime& runtime,
                    const Query& query) {
  const log::Span in(span);
  std::vector<Pending> replies;
  {
    auto tables = net::runtime::gateway(runtime).tables()->tables.read(net::routing::kTablesLockPoisoned);
    for (const auto& [resource, sources] : ((*tables).*listing)()) {
      auto key = keyexpr::try_from(resource->expr());
      // The tree's root has the empty expression, and no entity.
      if (!key) continue;
      OwnedKeyExpr reply_key = base.div(*key);
      if (query.key_expr().intersects(reply_key)) replies.push_back({std::move(reply_key), sources_json(sources)});
    }
  }
  for (Pending& reply : replies) send_reply(query, std::move(reply.key), std::move(reply.payload), kJson);
}

}  // namespace

void subscribers_data(keyexpr base, const AdminContext& context, Query query) {
  resources_data("subscribers_data", &Tables::sourced_subscribers, base, context.runtime, query);
}
void publishers_data(keyexpr base, const AdminContext& context, Query query) {
  resources_data("publishers_data", &Tables::sourced_publishers, base, context.runtime, query);
}
void queryables_data(keyexpr base, const AdminContext& context, Query query) {
  resources_data("queryables_data", &Tables::sourced_queryables, base, context.runtime, query);
}
void queriers_data(keyexpr base, const AdminContext& context, Query query) {
  resources_data("queriers_data", &Tables::sourced_queriers, base, context.runtime, query);
}
void tokens_data(keyexpr base, const AdminContext& context, Query query) {
  resources_data("tokens_data", &Tables::sourced_tokens, base, context.runtime, query);
}

void linkstate_data(keyexpr base, const AdminContext& context, Query query) {
  const net::runtime::Runtime& runtime = context.runtime;
  const log::Span in("linkstate_data");
  std::vector<Pending> replies;
  {
    auto tables = net::runtime::gateway(runtime).tables()->tables.read(net::routing::kTablesLockPoisoned);
    tables->hats.for_each([&](const protocol::Region& region, const auto& hat) {
      if (!hat) return;
      const protocol::WhatAmI mode = hat->mode();
      if (mode != protocol::WhatAmI::Router && mode != protocol::WhatAmI::Peer) return;
      // A region's text is one or more valid chunks ("north", "south:0:peer").
      OwnedKeyExpr key = base.div(keyexpr::from_str_unchecked(region.to_string()));
      if (query.key_expr().intersects(key)) replies.push_back({std::move(key), hat->info()});
    });
  }
  for (Pending& reply : replies) send_reply(query, std::move(reply.key), std::move(reply.payload), kTextPlain);
}

void route_successor(keyexpr base, const AdminContext& context, Query query) {
  const net::runtime::Runtime& runtime = context.runtime;
  const log::Span in("route_successor");
  // The direct lookup: "<base>/src/<id>/dst/<id>".
  std::optional<std::pair<protocol::QurelIdProto, protocol::QurelIdProto>> named;
  const std::string prefix = std::string(base.as_str()) + "/src/";
  const std::string_view asked = query.key_expr().as_str();
  if (asked.starts_with(prefix)) {
    const std::string_view rest = asked.substr(prefix.size());
    if (const std::size_t dst = rest.find("/dst/"); dst != std::string_view::npos) {
      auto src_id = protocol::QurelIdProto::from_str(rest.substr(0, dst));
      auto dst_id = protocol::QurelIdProto::from_str(rest.substr(dst + 5));
      if (src_id && dst_id) named.emplace(*src_id, *dst_id);
    }
  }
  std::vector<protocol::QurelIdProto> direct;
  std::vector<net::routing::hat::SuccessorEntry> listed;
  {
    auto tables = net::runtime::gateway(runtime).tables()->tables.read(net::routing::kTablesLockPoisoned);
    tables->hats.for_each([&](const protocol::Region&, const auto& hat) {
      if (!hat || hat->mode() != protocol::WhatAmI::Router) return;
      if (named) {
        if (auto next = hat->route_successor(named->first, named->second)) direct.push_back(*next);
      }
      for (auto& entry : hat->route_successors()) listed.push_back(entry);
    });
  }
  const auto successor_json = [](const protocol::QurelIdProto& id) { return fmt::format("\"{}\"", id.to_string()); };
  for (const protocol::QurelIdProto& next : direct) send_reply(query, query.key_expr(), successor_json(next), kJson);
  for (const auto& entry : listed) {
    auto key = OwnedKeyExpr::try_from(fmt::format("{}/src/{}/dst/{}", base, entry.src, entry.dst));
    if (!key) continue;
    if (query.key_expr().intersects(*key)) send_reply(query, std::move(*key), successor_json(entry.successor), kJson);
  }
}

}  // namespace qurel::adminspace
