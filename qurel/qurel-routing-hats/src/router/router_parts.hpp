// What the router strategy's operation files share: its log targets, the routing context of a
// node index, the faces toward next hops, the holder tests of its per-resource sets and the
// listing of their sources.
// Private to the library.
#pragma once

#include <qurel/log/log.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The next hop toward each holder router on one tree, for one computation: a router holding
// many of the matching resources is looked up in the graph once, then found again in a small
// flat table by its id (no hash-map chains, no division).
class TreeHops {
 public:
  struct Hop {
    net_protocol::NodeIndex holder;
    net_protocol::NodeIndex hop;
    const std::shared_ptr<FaceState>* face;
    // The graph's distance from this node to the holder, truncated and capped at 65535; none
    // when the last computation gave the holder none.
    std::optional<std::uint16_t> distance;
  };

  // `tree_index` must name a computed tree.
  TreeHops(const net_protocol::Network& net, HopFaces& hops, std::size_t tree_index)
      : net_(net), hops_(hops), directions_(net.trees()[tree_index].directions) {
    // Room for every node at half load, within a bound: past it, routers are looked up in the
    // graph each time.
    const std::size_t capacity = std::clamp<std::size_t>(std::bit_ceil(2 * net.graph().bound()), 16, 4096);
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  // The holder's index, its next hop and the face toward that hop; none when the router left
  // the graph, the tree does not reach it (this node among them) or the hop has no face.
  const Hop* find(const QurelIdProto& qid) {
    std::uint64_t w[2];
    std::memcpy(w, qid.to_le_bytes().data(), sizeof w);
    for (std::size_t i = net_protocol::network::IdHash{}(qid) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.state == State::Empty) {
        if (2 * (used_ + 1) > slots_.size()) return resolve(qid, scratch_) ? &scratch_ : nullptr;
        ++used_;
        slot.words[0] = w[0];
        slot.words[1] = w[1];
        slot.state = resolve(qid, slot.hop) ? State::Reached : State::Skipped;
      } else if (slot.words[0] != w[0] || slot.words[1] != w[1]) {
        continue;
      }
      return slot.state == State::Reached ? &slot.hop : nullptr;
    }
  }

 private:
  enum class State : std::uint8_t { Empty, Reached, Skipped };
  struct Slot {
    std::uint64_t words[2] = {0, 0};
    Hop hop{};
    State state = State::Empty;
  };

  bool resolve(const QurelIdProto& qid, Hop& out) {
    const std::optional<net_protocol::NodeIndex> index = net_.get_idx(qid);
    if (!index || *index >= directions_.size() || !directions_[*index]) return false;
    const std::shared_ptr<FaceState>& face = hops_.toward(*directions_[*index]);
    if (!face) return false;
    out = Hop{.holder = *index, .hop = *directions_[*index], .face = &face, .distance = std::nullopt};
    if (*index < net_.distances().size()) {
      out.distance = static_cast<std::uint16_t>(std::min(std::trunc(net_.distances()[*index]), 65535.0));
    }
    return true;
  }

  const net_protocol::Network& net_;
  HopFaces& hops_;
  const std::vector<std::optional<net_protocol::NodeIndex>>& directions_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
  Hop scratch_{};
};

// `who` now holds `res` (its holder set is the caller's to fill): `res` joins the strategy's
// `set` and `who`'s entry of the reverse index.
inline void note_holder(ResourceSet& set, HeldBy& held_by, const std::shared_ptr<Resource>& res,
                        const QurelIdProto& who) {
  set.insert(res);
  held_by[who].insert(res);
}

// `who` leaves the reverse index for `res`.
inline void unindex_holder(HeldBy& held_by, const std::shared_ptr<Resource>& res, const QurelIdProto& who) {
  const auto entry = held_by.find(who);
  if (entry == held_by.end()) return;
  entry->second.erase(res);
  if (entry->second.empty()) held_by.erase(entry);
}

// `who` stops holding `res` (a set of ids or a map from id): true when it held it; `res` leaves
// the strategy's `set` with its last holder, and `who`'s entry of the reverse index.
template <class Holders>
bool drop_holder(Holders& holders, ResourceSet& set, HeldBy& held_by, const std::shared_ptr<Resource>& res,
                 const QurelIdProto& who) {
  const bool held = holders.erase(who) != 0;
  if (held) unindex_holder(held_by, res, who);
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
// that router's next hop on tree `tree_index`, found through `hops`: visit(match, holder entry,
// the holder's TreeHops::Hop). Holders that left the graph, that the tree does not reach (this
// node among them) or whose next hop has no face are skipped; a tree not yet computed gives
// nothing but a trace line.
template <class HoldersOf, class Visit>
void for_each_tree_hop(const net_protocol::Network& net, HopFaces& hops, const TablesData& tables, RoutingExpr& expr,
                       keyexpr key, std::size_t tree_index, const log::Target& target, HoldersOf&& holders_of,
                       Visit&& visit) {
  const bool ready = tree_index < net.trees().size();
  // Made with the first match: a walk that matches nothing pays nothing for it.
  std::optional<TreeHops> tree;
  broker::ops::for_each_routed_match(tables, expr, key, [&](const std::shared_ptr<Resource>& match) {
    if (!ready) {
      if (target.enabled(log::Level::trace)) {
        target.write(log::Level::trace, fmt::format("Tree for node sid:{} not yet ready", tree_index));
      }
      return;
    }
    if (!tree) tree.emplace(net, hops, tree_index);
    for (const auto& entry : holders_of(*match)) {
      const QurelIdProto* qid;
      if constexpr (requires { entry.first; }) {
        qid = &entry.first;
      } else {
        qid = &entry;
      }
      if (const TreeHops::Hop* hop = tree->find(*qid)) visit(match, entry, *hop);
    }
  });
}

}  // namespace qurel::net::routing::hat::router
