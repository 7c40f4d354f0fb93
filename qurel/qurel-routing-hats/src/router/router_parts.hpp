// What the router strategy's operation files share: its log targets, the routing context of a
// node index, the faces toward next hops, the holder tests of its per-resource sets and the
// listing of their sources.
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
#include <optional>
#include <vector>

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

// The strategy's graph, which must exist.
inline const net_protocol::Network& network_of(const Hat& hat) {
  QUREL_ASSERT(hat.network() != nullptr, "router Network should be initialized");
  return *hat.network();
}

// The faces toward the next hops of one computation, each looked up once: many holders share
// a next hop.
class HopFaces {
 public:
  HopFaces(const Hat& hat, const net_protocol::Network& net, const TablesData& tables)
      : hat_(hat), net_(net), tables_(tables), faces_(net.graph().bound()), looked_up_(net.graph().bound(), false) {}

  // The face toward node `hop`; null when the node or its face is gone.
  const std::shared_ptr<FaceState>& toward(net_protocol::NodeIndex hop) {
    if (hop >= faces_.size()) return none_;
    if (!looked_up_[hop]) {
      looked_up_[hop] = true;
      if (const net_protocol::Node* node = net_.graph().get(hop)) faces_[hop] = hat_.face_toward(tables_, node->qid);
    }
    return faces_[hop];
  }

 private:
  const Hat& hat_;
  const net_protocol::Network& net_;
  const TablesData& tables_;
  std::vector<std::shared_ptr<FaceState>> faces_;
  std::vector<bool> looked_up_;
  const std::shared_ptr<FaceState> none_;
};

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
// that router's next hop on tree `tree_index`: visit(match, holder entry, face, holder's index,
// next hop's index). Holders that left the graph, that the tree does not reach (this node among
// them) or whose next hop has no face are skipped; a tree not yet computed gives nothing but a
// trace line.
template <class HoldersOf, class Visit>
void for_each_tree_hop(const Hat& hat, const TablesData& tables, RoutingExpr& expr, keyexpr key,
                       std::size_t tree_index, const log::Target& target, HoldersOf&& holders_of, Visit&& visit) {
  const net_protocol::Network& net = network_of(hat);
  HopFaces hops(hat, net, tables);
  broker::ops::for_each_routed_match(tables, expr, key, [&](const std::shared_ptr<Resource>& match) {
    if (tree_index >= net.trees().size()) {
      if (target.enabled(log::Level::trace)) {
        target.write(log::Level::trace, fmt::format("Tree for node sid:{} not yet ready", tree_index));
      }
      return;
    }
    const std::vector<std::optional<net_protocol::NodeIndex>>& directions = net.trees()[tree_index].directions;
    for (const auto& entry : holders_of(*match)) {
      const QurelIdProto* qid;
      if constexpr (requires { entry.first; }) {
        qid = &entry.first;
      } else {
        qid = &entry;
      }
      const std::optional<net_protocol::NodeIndex> index = net.get_idx(*qid);
      if (!index || *index >= directions.size() || !directions[*index]) continue;
      if (const std::shared_ptr<FaceState>& face = hops.toward(*directions[*index])) {
        visit(match, entry, face, *index, *directions[*index]);
      }
    }
  });
}

}  // namespace qurel::net::routing::hat::router
