// HatTrait: the routing-strategy interface, the contract between the routing core and the
// strategy that serves each region of a node (client, broker, peer or router, made for each
// region by the HatFactory the gateway is given).
//
// What a strategy owns: its own fields, and two kinds of per-region context that the core
// creates for it and never reads: one in every face (new_face: a HatFace in the face's slot of
// this region) and one in every registered resource (new_resource: a HatContext). It reads them
// back with a checked downcast (downcast_context below): a context of another type is a broken
// invariant. A strategy lives as long as the tables; tasks of its own (the router's tree
// computations) take the tables lock themselves.
//
// Who calls it, on the strategy of the region concerned:
//  - the gateway: init (1) once, in map order; new_face (2) for every face and region slot;
//    new_local_face (5) and new_transport_unicast_face (6) for a face of its region; and
//    disable_all_routes (25);
//  - the resource tree: new_resource (3);
//  - the declarations: register, unregister and (un)propagate of subscribers, queryables and
//    tokens (38-43, 50-55, 62-67), remote_*_of (44, 56, 68), disable_*_routes (23-25),
//    route_declare_final, route_current_token, propagate_current_token and send_declare_final
//    (28, 29, 33, 34) and remote_node_id_to_qid (19);
//  - the interests: new_remote (4), route_interest and route_interest_final (26, 27) on the North
//    strategy, send_current_* (30-32), send_declare_final (34), register_interest and
//    unregister_interest (35, 36) and the other regions' remote_*_matching (46, 58, 70);
//  - data and query routing: map_routing_context (8), remote_node_id_to_qid (19), new_remote
//    (4), compute_data_route (49) and compute_query_route (61); the inter-region filter:
//    gateways_of and gateways (20, 21); the face's demultiplexer: handle_oam (7);
//  - a face's close: unregister_face_* (40, 52, 64), then the unpropagations, remote_*_of and
//    disable_*_routes of what it held, propagate_queryable (53), and close_face (10) last;
//  - the tables (the admin space's listings): mode (17) and the sourced_* (47, 48, 59, 60, 71);
//    the runtime: mode, links_info (12) and session_matching; the admin space: info (9),
//    route_successor and route_successors (13, 14). The others (11, 22, 37, 45, 57, 69) are for
//    the runtime, the admin space and the strategies themselves.
//
// Locks: every operation taking a DispatchContext& or a mutable TablesData& runs with the
// control mutex and the tables write lock held. The const operations run under the tables read
// lock, possibly on many threads at once, and must be safe so: map_routing_context,
// compute_data_route, compute_query_route (under the route-cache locks too),
// remote_node_id_to_qid, the remote-entity queries (44-46, 56-58, 68-70), the five sourced_*,
// gateways_of, gateways, owns, mode, region, info, links_info, route_successor(s),
// remote_interests and session_matching's answers. Declarations toward faces are never sent
// from inside a call: they go through the context's sink and leave, in the order emitted, once
// every lock is released, and a call that fails sends none of them (the one exception is
// Resource::decl_key's DeclareKeyExpr, sent at once). Interests a strategy forwards (26, 27, and
// replays toward a new face) go through the same sink (ctx.sink.forward_interest) and leave
// after the call's declarations.
//
// The operations are numbered as an index, in the order of the five parts of the interface
// (base, interest, publish/subscribe, queries, tokens); 15 and 16 (as_any, as_any_mut) are
// dynamic_cast here and have no function. Six have default bodies: remote_subscribers,
// remote_queryables and remote_tokens call their *_matching without a resource, and the three
// unpropagate_last_non_owned_* call the matching unpropagate_*; every other is pure, so a
// strategy that forgets one does not compile. session_matching, beyond the index, answers the
// matching status of the node's own sessions: only the strategy serving them (the broker of the
// Local region) does. An optional shared handle (a resource given or returned, or not) is a
// shared_ptr that may be null.
//
// Thread safety: as stated under Locks.
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/oam.hpp>
#include <qurel/message/queryable_info.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/hat/current_interest.hpp>
#include <qurel/net/routing/hat/link_info.hpp>
#include <qurel/net/routing/hat/remote.hpp>
#include <qurel/net/routing/hat/remote_interest.hpp>
#include <qurel/net/routing/hat/sources.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/net/routing/region_map.hpp>
#include <qurel/net/routing/resource_key.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qurel::net::routing::hat {

using protocol::QurelIdProto;
using protocol::Region;
using protocol::WhatAmI;

// The empty polymorphic bases of the per-region contexts a strategy keeps in a face
// (new_face) and in a registered resource (new_resource).
class HatFace {
 public:
  virtual ~HatFace() = default;
};
class HatContext {
 public:
  virtual ~HatContext() = default;
};

// A strategy's own context, read back from its opaque base: a null base or one of another
// type is the broken invariant `invariant`.
template <class T, class Base>
T& downcast_context(Base* base, std::string_view invariant) {
  T* own = dynamic_cast<T*>(base);
  QUREL_ASSERT(own != nullptr, invariant);
  return *own;
}

// The information of a subscriber: it has no fields.
struct SubscriberInfo {
  friend bool operator==(SubscriberInfo, SubscriberInfo) = default;
};

// Merges the queryable information of two sources: complete when either is; the distance of
// the complete one when exactly one is complete, else the smaller distance.
message::QueryableInfoType merge_qabl_infos(message::QueryableInfoType a, message::QueryableInfoType b);

// The result of route_interest.
enum class RouteInterestResult {
  // The current part needs nothing more from upstream: the core answers it at once.
  ResolvedCurrentInterest,
  // Nothing for the caller now (no current part, or the answer comes later).
  Noop,
};

// The result of unregister_queryable.
struct UnregisterEntityResult {
  // Nothing was removed that other regions must learn of.
  struct Noop {};
  // Removed; others remain on `res` in this region, so its merged information may have changed.
  struct InfoUpdate {
    std::shared_ptr<Resource> res;
  };
  // The last entity of this region on `res` was removed.
  struct LastUnregistered {
    std::shared_ptr<Resource> res;
  };

  UnregisterEntityResult(Noop v = {}) : value(v) {}  // NOLINT(google-explicit-constructor): a variant
  UnregisterEntityResult(InfoUpdate v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  UnregisterEntityResult(LastUnregistered v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::variant<Noop, InfoUpdate, LastUnregistered> value;

  // "Noop", "InfoUpdate { res: a/b }", "LastUnregistered { res: a/b }".
  std::string debug_string() const;
};

// The result of route_current_token.
struct RouteCurrentDeclareResult {
  // The declaration answers the pending current interest `interest` (a copy: no share).
  struct Breadcrumb {
    CurrentInterest interest;
  };
  // The interest is known but nothing is pending for it: an ordinary declaration.
  struct NoBreadcrumb {};
  // Drop it.
  struct Noop {};

  RouteCurrentDeclareResult(Noop v = {}) : value(v) {}  // NOLINT(google-explicit-constructor): a variant
  RouteCurrentDeclareResult(NoBreadcrumb v) : value(v) {}  // NOLINT(google-explicit-constructor)
  RouteCurrentDeclareResult(Breadcrumb v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::variant<Breadcrumb, NoBreadcrumb, Noop> value;

  // "Breadcrumb { interest: CurrentInterest { .. } }", "NoBreadcrumb", "Noop".
  std::string debug_string() const;
};

// The result of route_declare_final when a requester waits: the region of its strategy, the
// requester, and the interest id to put in its DeclareFinal.
struct DeclareFinalRoute {
  Region src_region;
  Remote src;
  message::InterestId src_interest_id = 0;
};

using OtherHats = RegionMap<HatTrait*>;
// The strategies of the other regions, as the matching-status queries read them (the tables'
// strategies partitioned at the asking region, under the read lock).
using OtherHatsView = RegionMap<const HatTrait*>;
using LinksInfo = std::map<QurelIdProto, LinkInfo>;

// The matching status of a session's publisher (querier), as the strategy serving the node's
// sessions answers it (HatTrait::session_matching): whether subscribers (queryables) for
// `key_expr` exist, counting by `locality` the asking face's own, the other faces of its region
// and the other regions (`others`). A key expression without a node in the resource tree gives
// false. Runs under the tables read lock.
class SessionMatching {
 public:
  virtual bool remote_subscriber_matching_status(const TablesData& tables, const FaceState& src_face,
                                                 const OtherHatsView& others, Locality locality,
                                                 keyexpr key_expr) const = 0;
  // With `complete`, only complete queryables count; a queryable counts when its key includes
  // `key_expr` (one that only intersects it never does).
  virtual bool remote_queryable_matching_status(const TablesData& tables, const FaceState& src_face,
                                                const OtherHatsView& others, Locality locality, keyexpr key_expr,
                                                bool complete) const = 0;

 protected:
  ~SessionMatching() = default;
};

class HatTrait {
 public:
  virtual ~HatTrait() = default;

  // ---- HatBaseTrait ----
  // 1. Once, from Gateway::init_hats, in map order.
  virtual QResult<void> init(TablesData& tables, std::shared_ptr<RuntimeHandle> runtime) = 0;
  // 2. This strategy's context in a new face (every face, one per occupied region slot).
  virtual std::unique_ptr<HatFace> new_face() = 0;
  // 3. This strategy's context in a newly registered resource.
  virtual std::unique_ptr<HatContext> new_resource() = 0;
  // 4. The party that sent an interest or a request on `face` with `node_id`, or none.
  virtual std::optional<Remote> new_remote(const std::shared_ptr<FaceState>& face, NodeId node_id) = 0;
  // 5. A local session face was created in this region (ctx.src_face); emits nothing.
  virtual QResult<void> new_local_face(DispatchContext& ctx, const std::shared_ptr<TablesLock>& tables_ref) = 0;
  // 6. A unicast transport face was created in this region; what is emitted (the current
  //    state replayed, say) is sent once the locks are released. An error fails the face.
  virtual QResult<void> new_transport_unicast_face(DispatchContext& ctx, const transport::TransportUnicast& transport,
                                                   OtherHats& others) = 0;
  // 7. An OAM message from a face of this region.
  virtual QResult<void> handle_oam(DispatchContext& ctx, message::Oam& oam, OtherHats& others) = 0;
  // 8. The key under which this strategy caches routes for a message carrying `node_id`.
  virtual NodeId map_routing_context(const TablesData& tables, const FaceState& face, NodeId node_id) const = 0;
  // 9. The strategy's network graph in the DOT language, for the admin space.
  virtual std::string info() const = 0;
  // 10. The last step of a face's close, after its entities were unregistered.
  virtual void close_face(DispatchContext& ctx) = 0;
  // 11. Re-reads the strategy's settings from the runtime's configuration.
  virtual QResult<void> update_from_config(TablesData& tables, const std::shared_ptr<RuntimeHandle>& runtime) = 0;
  // 12. Link weights by neighbour.
  virtual LinksInfo links_info() const = 0;
  // 13. The next hop from `src` toward `dst`, if any.
  virtual std::optional<QurelIdProto> route_successor(const QurelIdProto& src, const QurelIdProto& dst) const = 0;
  // 14. Every known next hop.
  virtual std::vector<SuccessorEntry> route_successors() const = 0;
  // 15, 16 (as_any, as_any_mut): dynamic_cast.
  // 17. The role under which this strategy lists this node as a source.
  virtual WhatAmI mode() const = 0;
  // 18. The region this strategy serves.
  virtual Region region() const = 0;
  // 19. The node that produced a message received on `face` with `node_id`, if known.
  virtual std::optional<QurelIdProto> remote_node_id_to_qid(const FaceState& face, NodeId node_id) const = 0;
  // 20. The gateways of this region as seen from node `qid` (none or empty: no filtering).
  virtual std::optional<std::vector<QurelIdProto>> gateways_of(const TablesData& tables,
                                                               const QurelIdProto& qid) const = 0;
  // 21. The gateways of this region.
  virtual std::optional<std::vector<QurelIdProto>> gateways(const TablesData& tables) const = 0;
  // 22. Whether `face` belongs to this region (same kind; for South, same index and role).
  virtual bool owns(const FaceState& face) const = 0;
  // 23, 24. Drop this region's cached data (query) routes of `res` and of its matches.
  virtual void disable_data_routes(const std::shared_ptr<Resource>& res) = 0;
  virtual void disable_query_routes(const std::shared_ptr<Resource>& res) = 0;
  // 25. Invalidate every cached route of this region: +1 (saturating) to the region's and
  //     the tables' routes versions.
  virtual void disable_all_routes(TablesData& tables) = 0;

  // ---- HatInterestTrait ----
  // 26. On the North strategy: forward an interest upstream for requester `src` (through
  //     ctx.sink.forward_interest: it leaves after the requester's own answer, with no routing
  //     lock held).
  virtual RouteInterestResult route_interest(DispatchContext& ctx, const message::Interest& msg,
                                             const std::shared_ptr<Resource>& res, const Remote& src) = 0;
  // 27. Forward the end of an interest's future part upstream.
  virtual void route_interest_final(DispatchContext& ctx, const message::Interest& msg,
                                    const RemoteInterest& remote_interest) = 0;
  // 28. A DeclareFinal came back from upstream: the requester that waits for it, if any (its
  //     region, itself and its own interest id); the core then calls send_declare_final (34) on
  //     that region's strategy. No breadcrumb and nothing to do both give none.
  virtual std::optional<DeclareFinalRoute> route_declare_final(DispatchContext& ctx,
                                                               message::InterestId interest_id) = 0;
  // 29. How a token declaration carrying `interest_id` is handled.
  virtual RouteCurrentDeclareResult route_current_token(DispatchContext& ctx, message::InterestId interest_id,
                                                        const std::shared_ptr<Resource>& res) = 0;
  // 30-32. On the requester's strategy: emit the current declarations matching the interest,
  //        this region's own and `others` (what the other regions reported as matching).
  virtual void send_current_subscribers(DispatchContext& ctx, const message::Interest& msg,
                                        const std::shared_ptr<Resource>& res,
                                        const ResourceMap<SubscriberInfo>& others) = 0;
  virtual void send_current_queryables(DispatchContext& ctx, const message::Interest& msg,
                                       const std::shared_ptr<Resource>& res,
                                       const ResourceMap<message::QueryableInfoType>& others) = 0;
  virtual void send_current_tokens(DispatchContext& ctx, const message::Interest& msg,
                                   const std::shared_ptr<Resource>& res, const ResourceSet& others) = 0;
  // 33. Emit a current token toward the requester of `interest`.
  virtual void propagate_current_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                                       const CurrentInterest& interest) = 0;
  // 34. Emit the DeclareFinal that closes a current interest of `src`.
  virtual void send_declare_final(DispatchContext& ctx, message::InterestId interest_id, const Remote& src) = 0;
  // 35. Keep the future part of an interest.
  virtual void register_interest(DispatchContext& ctx, const message::Interest& msg,
                                 const std::shared_ptr<Resource>& res) = 0;
  // 36. Drop the future part that `msg` ends; give it back when there was one.
  virtual std::optional<RemoteInterest> unregister_interest(DispatchContext& ctx, const message::Interest& msg) = 0;
  // 37. The remote interests this strategy keeps.
  virtual RemoteInterestSet remote_interests(const TablesData& tables) const = 0;

  // ---- HatPubSubTrait ----
  // 38.
  virtual void register_subscriber(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                                   NodeId node_id, const SubscriberInfo& info) = 0;
  // 39. The resource whose subscriber was removed; null when `id` was unknown.
  virtual std::shared_ptr<Resource> unregister_subscriber(DispatchContext& ctx, message::EntityId id,
                                                          const std::shared_ptr<Resource>& res, NodeId node_id) = 0;
  // 40. Forget every subscriber of ctx.src_face in this region; the resources they were on.
  virtual ResourceSet unregister_face_subscribers(DispatchContext& ctx) = 0;
  // 41. Make the subscriber on `res` known to this region; `other_info` is present when other
  //     regions hold remote subscribers on it.
  virtual void propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                                    const std::optional<SubscriberInfo>& other_info) = 0;
  // 42.
  virtual void unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) = 0;
  // 43. Withdraw the subscriber that only one other region still held.
  virtual void unpropagate_last_non_owned_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
    unpropagate_subscriber(ctx, res);
  }
  // 44. Whether faces of this region (other than this node) hold subscribers on `res`.
  virtual bool remote_subscribers_of(const TablesData& tables, const std::shared_ptr<Resource>& res) const = 0;
  // 45.
  virtual ResourceMap<SubscriberInfo> remote_subscribers(const TablesData& tables) const {
    return remote_subscribers_matching(tables, nullptr);
  }
  // 46. Restricted to resources matching `res` when it is not null.
  virtual ResourceMap<SubscriberInfo> remote_subscribers_matching(const TablesData& tables,
                                                                  const std::shared_ptr<Resource>& res) const = 0;
  // 47, 48. The nodes that declared subscribers (publishers) on each resource, by role.
  virtual ResourceMap<Sources> sourced_subscribers(const TablesData& tables) const = 0;
  virtual ResourceMap<Sources> sourced_publishers(const TablesData& tables) const = 0;
  // 49. The faces of this region that data on `expr` from a face of `src_region` goes to.
  virtual SharedDataRoute compute_data_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                             NodeId node_id) const = 0;

  // ---- HatQueriesTrait ----
  // 50.
  virtual void register_queryable(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                                  NodeId node_id, const message::QueryableInfoType& info) = 0;
  // 51.
  virtual UnregisterEntityResult unregister_queryable(DispatchContext& ctx, message::EntityId id,
                                                      const std::shared_ptr<Resource>& res, NodeId node_id) = 0;
  // 52.
  virtual ResourceSet unregister_face_queryables(DispatchContext& ctx) = 0;
  // 53. `other_info`: the merged information of the other regions, when any reports some.
  virtual void propagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                                   const std::optional<message::QueryableInfoType>& other_info) = 0;
  // 54.
  virtual void unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) = 0;
  // 55.
  virtual void unpropagate_last_non_owned_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
    unpropagate_queryable(ctx, res);
  }
  // 56. The merged information of this region's remote queryables on `res`.
  virtual std::optional<message::QueryableInfoType> remote_queryables_of(const TablesData& tables,
                                                                         const std::shared_ptr<Resource>& res) const = 0;
  // 57.
  virtual ResourceMap<message::QueryableInfoType> remote_queryables(const TablesData& tables) const {
    return remote_queryables_matching(tables, nullptr);
  }
  // 58.
  virtual ResourceMap<message::QueryableInfoType> remote_queryables_matching(
      const TablesData& tables, const std::shared_ptr<Resource>& res) const = 0;
  // 59, 60.
  virtual ResourceMap<Sources> sourced_queryables(const TablesData& tables) const = 0;
  virtual ResourceMap<Sources> sourced_queriers(const TablesData& tables) const = 0;
  // 61.
  virtual SharedQueryRoute compute_query_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                               NodeId node_id) const = 0;

  // ---- HatTokenTrait ----
  // 62.
  virtual void register_token(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                              NodeId node_id) = 0;
  // 63.
  virtual std::shared_ptr<Resource> unregister_token(DispatchContext& ctx, message::EntityId id,
                                                     const std::shared_ptr<Resource>& res, NodeId node_id) = 0;
  // 64.
  virtual ResourceSet unregister_face_tokens(DispatchContext& ctx) = 0;
  // 65.
  virtual void propagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) = 0;
  // 66.
  virtual void unpropagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) = 0;
  // 67.
  virtual void unpropagate_last_non_owned_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
    unpropagate_token(ctx, res);
  }
  // 68.
  virtual bool remote_tokens_of(const TablesData& tables, const std::shared_ptr<Resource>& res) const = 0;
  // 69.
  virtual ResourceSet remote_tokens(const TablesData& tables) const { return remote_tokens_matching(tables, nullptr); }
  // 70.
  virtual ResourceSet remote_tokens_matching(const TablesData& tables, const std::shared_ptr<Resource>& res) const = 0;
  // 71.
  virtual ResourceMap<Sources> sourced_tokens(const TablesData& tables) const = 0;

  // ---- The session layer ----
  // The answers to the matching status of the node's own sessions, or null from a strategy
  // that serves none.
  virtual const SessionMatching* session_matching() const { return nullptr; }
};

}  // namespace qurel::net::routing::hat

template <>
struct fmt::formatter<qurel::net::routing::hat::UnregisterEntityResult> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::net::routing::hat::UnregisterEntityResult& r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(r.debug_string(), ctx);
  }
};

template <>
struct fmt::formatter<qurel::net::routing::hat::RouteCurrentDeclareResult> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::net::routing::hat::RouteCurrentDeclareResult& r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(r.debug_string(), ctx);
  }
};

template <>
struct fmt::formatter<qurel::net::routing::hat::RouteInterestResult> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::net::routing::hat::RouteInterestResult r, FormatContext& ctx) const {
    using R = qurel::net::routing::hat::RouteInterestResult;
    return fmt::formatter<std::string_view>::format(r == R::Noop ? "Noop" : "ResolvedCurrentInterest", ctx);
  }
};
