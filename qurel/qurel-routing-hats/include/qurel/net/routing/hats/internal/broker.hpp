// broker::Hat: the strategy of the Local region (this node's sessions) and of every South
// region of attached clients. It records what the faces of its region declare, routes data and
// queries among them, answers their interests with current declarations and records their
// future ones, and tells a face of a declaration only when that face holds a matching
// interest: nothing is pushed to a new face.
//  - broker::HatFace: its data in the slot of its region in every face (filled only for the
//    faces of its region): the interests the face declared with a future part, what this node
//    declared to the face (local_*) and what the face declared to this node (remote_*), and
//    the counter of the ids this node uses toward the face (from 1, wrapping as a u32).
//    An id the face declares again on another resource leaves the old resource's mark as it
//    was; the face's close withdraws that resource too.
//  - broker::HatContext: nothing per resource.
//  - Base operations: mode Client; info "graph {}"; map_routing_context 0; new_remote the face;
//    remote_node_id_to_qid the face's qid; no gateways, links or successors; owns: region
//    equality. A new session or client face invalidates every cached route of the region (+1,
//    saturating, to the region's and the tables' routes versions) and is sent nothing.
//    close_face empties the interests and the local maps; the remote maps are left to the
//    unregister_face_* operations, which the core calls first.
//  - The four operations that only a North strategy serves stop the program.
//  - Subscribers: a face's declarations mark its context; a face is told of a subscriber only
//    through a matching subscriber interest and only when another source exists; the data route
//    lists every subscribed face of the region once (node id 0), the publisher included.
//  - Interests: the current part answered to the requester under the interest's id (id 0 for
//    Current, fresh ids filed in its local tables for CurrentFuture; aggregates under the
//    interest's own key), the future part recorded in remote_interests until its Final.
//  - Queryables: a face's information on a key is the merge of all its queryables there; faces
//    that asked are told the merged information of the others and told again when it changes;
//    the query route lists a target per face context and matching resource, complete only
//    when the resource's key includes the query's, sorted stably by distance (sessions 0,
//    other faces 1).
//  - Tokens: a face is told of a token through a matching token interest, the declaring face
//    included, once per resource; withdrawn under the id it was told, or by key under id 0 from
//    a face that only holds a matching interest.
// Logging: spans and "return" events under "qurel::net::routing::hat::broker" (and its
// "::pubsub", "::queries", "::token", "::interests"), built only when their level is enabled.
// Thread safety: as every strategy (HatTrait); the object holds only its region.
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/local_resources.hpp>
#include <qurel/net/routing/locality.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace qurel::net::routing::hat::broker {

class HatFace : public hat::HatFace {
 public:
  // Interests with a future part the face declared, by the face's ids.
  std::map<message::InterestId, RemoteInterest> remote_interests;
  // Subscribers this node declared to the face, simple and aggregated.
  LocalResources<std::uint32_t, std::shared_ptr<Resource>, SubscriberInfo> local_subs;
  // Subscribers the face declared, by its ids.
  std::map<message::EntityId, std::shared_ptr<Resource>> remote_subs;
  // Queryables this node declared to the face, with the information last sent.
  LocalResources<std::uint32_t, std::shared_ptr<Resource>, message::QueryableInfoType> local_qabls;
  // Queryables the face declared, by its ids, with their information.
  std::map<message::EntityId, std::pair<std::shared_ptr<Resource>, message::QueryableInfoType>> remote_qabls;
  // Tokens this node declared to the face, with the id used.
  ResourceMap<std::uint32_t> local_tokens;
  // Tokens the face declared, by its ids.
  std::map<message::EntityId, std::shared_ptr<Resource>> remote_tokens;
  // Resources that an id declared again elsewhere left marked for the face (no other id names
  // them): still the face's until it closes, when they are withdrawn with the rest.
  ResourceSet replaced_subs;
  ResourceSet replaced_qabls;
  ResourceSet replaced_tokens;
  // The ids of every declaration this node sends to the face: fetch_add(1), from 1.
  std::atomic<std::uint32_t> next_id{1};
};

class HatContext : public hat::HatContext {};

class Hat final : public HatTrait, public SessionMatching {
 public:
  // `region` is Local or South of role client.
  explicit Hat(const Region& region);

  // The faces of the tables that this region owns, in the faces map's order.
  std::vector<std::shared_ptr<FaceState>> owned_faces(const TablesData& tables) const;
  // The contexts of `res` whose face this region owns, in the resource's order.
  std::vector<std::shared_ptr<FaceContext>> owned_face_contexts(const Resource& res) const;
  // The face's broker::HatFace for this region; a face without one is a broken invariant.
  HatFace& face_hat(FaceState& face) const;
  const HatFace& face_hat(const FaceState& face) const;

  // ---- HatBaseTrait
  QResult<void> init(TablesData& tables, std::shared_ptr<RuntimeHandle> runtime) override;
  std::unique_ptr<hat::HatFace> new_face() override;
  std::unique_ptr<hat::HatContext> new_resource() override;
  std::optional<Remote> new_remote(const std::shared_ptr<FaceState>& face, NodeId node_id) override;
  QResult<void> new_local_face(DispatchContext& ctx, const std::shared_ptr<TablesLock>& tables_ref) override;
  QResult<void> new_transport_unicast_face(DispatchContext& ctx, const transport::TransportUnicast& transport,
                                           OtherHats& others) override;
  QResult<void> handle_oam(DispatchContext& ctx, message::Oam& oam, OtherHats& others) override;
  NodeId map_routing_context(const TablesData& tables, const FaceState& face, NodeId node_id) const override;
  std::string info() const override;
  void close_face(DispatchContext& ctx) override;
  QResult<void> update_from_config(TablesData& tables, const std::shared_ptr<RuntimeHandle>& runtime) override;
  LinksInfo links_info() const override;
  std::optional<QurelIdProto> route_successor(const QurelIdProto& src, const QurelIdProto& dst) const override;
  std::vector<SuccessorEntry> route_successors() const override;
  WhatAmI mode() const override;
  Region region() const override;
  std::optional<QurelIdProto> remote_node_id_to_qid(const FaceState& face, NodeId node_id) const override;
  std::optional<std::vector<QurelIdProto>> gateways_of(const TablesData& tables,
                                                       const QurelIdProto& qid) const override;
  std::optional<std::vector<QurelIdProto>> gateways(const TablesData& tables) const override;
  bool owns(const FaceState& face) const override;
  void disable_data_routes(const std::shared_ptr<Resource>& res) override;
  void disable_query_routes(const std::shared_ptr<Resource>& res) override;
  void disable_all_routes(TablesData& tables) override;

  // ---- HatInterestTrait
  RouteInterestResult route_interest(DispatchContext& ctx, const message::Interest& msg,
                                     const std::shared_ptr<Resource>& res, const Remote& src) override;
  void route_interest_final(DispatchContext& ctx, const message::Interest& msg,
                            const RemoteInterest& remote_interest) override;
  std::optional<DeclareFinalRoute> route_declare_final(DispatchContext& ctx, message::InterestId interest_id) override;
  RouteCurrentDeclareResult route_current_token(DispatchContext& ctx, message::InterestId interest_id,
                                                const std::shared_ptr<Resource>& res) override;
  void send_current_subscribers(DispatchContext& ctx, const message::Interest& msg,
                                const std::shared_ptr<Resource>& res,
                                const ResourceMap<SubscriberInfo>& others) override;
  void send_current_queryables(DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<Resource>& res,
                               const ResourceMap<message::QueryableInfoType>& others) override;
  void send_current_tokens(DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<Resource>& res,
                           const ResourceSet& others) override;
  void propagate_current_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                               const CurrentInterest& interest) override;
  void send_declare_final(DispatchContext& ctx, message::InterestId interest_id, const Remote& src) override;
  void register_interest(DispatchContext& ctx, const message::Interest& msg,
                         const std::shared_ptr<Resource>& res) override;
  std::optional<RemoteInterest> unregister_interest(DispatchContext& ctx, const message::Interest& msg) override;
  RemoteInterestSet remote_interests(const TablesData& tables) const override;

  // ---- HatPubSubTrait
  void register_subscriber(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                           NodeId node_id, const SubscriberInfo& info) override;
  std::shared_ptr<Resource> unregister_subscriber(DispatchContext& ctx, message::EntityId id,
                                                  const std::shared_ptr<Resource>& res, NodeId node_id) override;
  ResourceSet unregister_face_subscribers(DispatchContext& ctx) override;
  void propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                            const std::optional<SubscriberInfo>& other_info) override;
  void unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) override;
  void unpropagate_last_non_owned_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) override;
  bool remote_subscribers_of(const TablesData& tables, const std::shared_ptr<Resource>& res) const override;
  ResourceMap<SubscriberInfo> remote_subscribers_matching(const TablesData& tables,
                                                          const std::shared_ptr<Resource>& res) const override;
  ResourceMap<Sources> sourced_subscribers(const TablesData& tables) const override;
  ResourceMap<Sources> sourced_publishers(const TablesData& tables) const override;
  SharedDataRoute compute_data_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                     NodeId node_id) const override;

  // ---- HatQueriesTrait
  void register_queryable(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                          NodeId node_id, const message::QueryableInfoType& info) override;
  UnregisterEntityResult unregister_queryable(DispatchContext& ctx, message::EntityId id,
                                              const std::shared_ptr<Resource>& res, NodeId node_id) override;
  ResourceSet unregister_face_queryables(DispatchContext& ctx) override;
  void propagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                           const std::optional<message::QueryableInfoType>& other_info) override;
  void unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) override;
  void unpropagate_last_non_owned_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) override;
  std::optional<message::QueryableInfoType> remote_queryables_of(const TablesData& tables,
                                                                 const std::shared_ptr<Resource>& res) const override;
  ResourceMap<message::QueryableInfoType> remote_queryables_matching(
      const TablesData& tables, const std::shared_ptr<Resource>& res) const override;
  ResourceMap<Sources> sourced_queryables(const TablesData& tables) const override;
  ResourceMap<Sources> sourced_queriers(const TablesData& tables) const override;
  SharedQueryRoute compute_query_route(const TablesData& tables, const Region& src_region, RoutingExpr& expr,
                                       NodeId node_id) const override;

  // ---- HatTokenTrait
  void register_token(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                      NodeId node_id) override;
  std::shared_ptr<Resource> unregister_token(DispatchContext& ctx, message::EntityId id,
                                             const std::shared_ptr<Resource>& res, NodeId node_id) override;
  ResourceSet unregister_face_tokens(DispatchContext& ctx) override;
  void propagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) override;
  void unpropagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) override;
  void unpropagate_last_non_owned_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) override;
  bool remote_tokens_of(const TablesData& tables, const std::shared_ptr<Resource>& res) const override;
  ResourceSet remote_tokens_matching(const TablesData& tables, const std::shared_ptr<Resource>& res) const override;
  ResourceMap<Sources> sourced_tokens(const TablesData& tables) const override;

  // ---- The matching status of this node's sessions (SessionMatching), which it serves.
  const SessionMatching* session_matching() const override { return this; }
  bool remote_subscriber_matching_status(const TablesData& tables, const FaceState& src_face,
                                         const OtherHatsView& others, Locality locality,
                                         keyexpr key_expr) const override;
  bool remote_queryable_matching_status(const TablesData& tables, const FaceState& src_face,
                                        const OtherHatsView& others, Locality locality, keyexpr key_expr,
                                        bool complete) const override;

 private:
  void maybe_propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                  const std::shared_ptr<Resource>& res) const;
  void maybe_unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                                    const std::shared_ptr<Resource>& res) const;
  void maybe_propagate_queryable(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                 const std::shared_ptr<Resource>& res, const message::QueryableInfoType& info) const;
  void maybe_unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                                   const std::shared_ptr<Resource>& res) const;
  void maybe_unpropagate_token(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                               const std::shared_ptr<Resource>& res) const;

  // Constant after construction.
  const Region region_;
};

}  // namespace qurel::net::routing::hat::broker
