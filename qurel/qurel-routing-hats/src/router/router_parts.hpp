// What the router strategy's operation files share: its log targets, the routing context of a
// node index, the holder tests of its per-resource sets and the listing of their sources.
// Private to the library.
#pragma once

#include <qurel/log/log.hpp>
#include <qurel/net/routing/hat/router.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "broker/broker_ops.hpp"

namespace qurel::net::routing::hat::router {

inline const log::Target& router_target() {
  static const log::Target target{"qurel::net::routing::hat::router"};
  return target;
}

// The routing context naming tree `index`. Graphs never reach 65,536 nodes in practice.
inline NodeId routing_context_of(std::size_t index) {
#ifndef NDEBUG
  QUREL_ASSERT(index <= 0xFFFF, "a graph node index fits a routing context");
#endif
  return static_cast<NodeId>(index);
}

// The first face of the tables, in face-id order, whose peer is `qid`; null when none.
inline std::shared_ptr<FaceState> face_of(const TablesData& tables, const QurelIdProto& qid) {
  for (const auto& [id, face] : tables.faces) {
    if (face->qid == qid) return face;
  }
  return nullptr;
}

// `who` stops holding `res` (a set of ids or a map from id): true when it held it; `res` leaves
// the strategy's `set` with its last holder.
template <class Holders>
bool drop_holder(Holders& holders, ResourceSet& set, const std::shared_ptr<Resource>& res, const QurelIdProto& who) {
  const bool held = holders.erase(who) != 0;
  if (holders.empty()) set.erase(res);
  return held;
}

// Whether a holder set (or map) names a router other than `own`.
template <class Holders>
bool held_by_other(const Holders& holders, const QurelIdProto& own) {
  return std::ranges::any_of(holders, [&](const auto& entry) {
    if constexpr (requires { entry.first; }) {
      return entry.first != own;
    } else {
      return entry != own;
    }
  });
}

// Every resource of `set` mapped to its holders other than `own`, as routers.
template <class Holders>
ResourceMap<Sources> router_sources(const ResourceSet& set, const QurelIdProto& own, Holders&& holders_of) {
  ResourceMap<Sources> out;
  for (const std::shared_ptr<Resource>& res : set) {
    Sources sources;
    for (const auto& entry : holders_of(*res)) {
      if constexpr (requires { entry.first; }) {
        if (entry.first != own) sources.routers.push_back(entry.first);
      } else {
        if (entry != own) sources.routers.push_back(entry);
      }
    }
    out.emplace(res, std::move(sources));
  }
  return out;
}

// The route computations' walk: for every resource matching `expr` (whose key is `key`) and
// every router holding it (`holders_of(match)`, a set of ids or a map from id), the face toward
// that router's next hop on tree `tree_index`: visit(match, holder entry, face, holder's index).
// Holders that left the graph, that the tree does not reach (this node among them) or whose
// next hop has no face are skipped; a tree not yet computed gives nothing but a trace line.
template <class HoldersOf, class Visit>
void for_each_tree_hop(const net_protocol::Network& net, const TablesData& tables, RoutingExpr& expr, keyexpr key,
                       std::size_t tree_index, const log::Target& target, HoldersOf&& holders_of, Visit&& visit) {
  broker::ops::for_each_routed_match(tables, expr, key, [&](const std::shared_ptr<Resource>& match) {
    if (tree_index >= net.trees().size()) {
      if (target.enabled(log::Level::trace)) {
        target.write(log::Level::trace, fmt::format("Tree for node sid:{} not yet ready", tree_index));
      }
      return;
    }
    const net_protocol::Tree& tree = net.trees()[tree_index];
    for (const auto& entry : holders_of(*match)) {
      const QurelIdProto* qid;
      if constexpr (requires { entry.first; }) {
        qid = &entry.first;
      } else {
        qid = &entry;
      }
      const std::optional<net_protocol::NodeIndex> index = net.get_idx(*qid);
      if (!index || *index >= tree.directions.size() || !tree.directions[*index]) continue;
      const net_protocol::Node* hop = net.graph().get(*tree.directions[*index]);
      if (hop == nullptr) continue;
      if (std::shared_ptr<FaceState> face = face_of(tables, hop->qid)) visit(match, entry, face, *index);
    }
  });
}

}  // namespace qurel::net::routing::hat::router
