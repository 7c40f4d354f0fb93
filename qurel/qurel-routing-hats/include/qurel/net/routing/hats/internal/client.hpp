// client::Hat: the strategy of the North region of a client node. The region has one face,
// the upstream face toward the infrastructure (the first North face of the tables' faces map:
// the runtime admits one North transport on a client). The node's other regions (its sessions)
// reach the infrastructure only through it:
//  - a new upstream face is replayed, under one id counter, the interests, then the
//    subscribers, queryables and tokens the other regions hold (all through the sink: the
//    interests leave after the declarations), one declaration per resource;
//  - declarations of the other regions go upstream once per resource under an id this node
//    picks, are withdrawn with that id, and a queryable is declared again (same id) when its
//    merged information changes;
//  - data and queries go upstream unless the upstream face finalized a subscriber (queryable)
//    interest on the routed resource without holding a matching declaration; what came from
//    North never goes back there;
//  - interests of the other regions are forwarded upstream under ids of the face's counter;
//    the upstream answers (current tokens, DeclareFinal) are led back to the requester.
//  - client::HatFace: its data in the face's slot of this region (filled for every face, used
//    for the upstream face): what this node declared upstream (local_*, with the ids used) and
//    what the upstream face declared (remote_*, by its ids), and the id counter (from 1,
//    wrapping as a u32).
//  - client::HatContext: nothing per resource.
//  - Base operations: mode Client; info "graph {}"; map_routing_context 0; new_remote the face;
//    remote_node_id_to_qid the face's qid; no gateways (logged as a bug), links or successors;
//    new_local_face fails (sessions belong to the broker); handle_oam ignores the message.
//  - The seven operations that serve requesters below stop the program: a client region is
//    never South.
// Logging: spans and "return" events under "qurel::net::routing::hat::client" (and its
// ::interests, ::pubsub, ::queries, ::token modules), built only when their level is enabled.
// Thread safety: as every strategy (HatTrait); the object holds only its region.
#pragma once

#include <qurel/net/routing/hat/hat.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qurel::net::routing::hat::client {

class HatFace : public hat::HatFace {
 public:
  // Interests the face declared to this node: never filled (a client serves nobody below).
  std::map<message::InterestId, RemoteInterest> remote_interests;
  // Subscribers this node declared to the face, with the id used.
  ResourceMap<std::uint32_t> local_subs;
  // Subscribers the face declared, by its ids.
  std::map<message::EntityId, std::shared_ptr<Resource>> remote_subs;
  // Queryables this node declared to the face, with the id used and the information last sent.
  ResourceMap<std::pair<std::uint32_t, message::QueryableInfoType>> local_qabls;
  // Queryables the face declared, by its ids, with their information.
  std::map<message::EntityId, std::pair<std::shared_ptr<Resource>, message::QueryableInfoType>> remote_qabls;
  // Tokens this node declared to the face, with the id used.
  ResourceMap<std::uint32_t> local_tokens;
  // Tokens the face declared, by its ids.
  std::map<message::EntityId, std::shared_ptr<Resource>> remote_tokens;
  // Resources that a subscriber (token) id declared again elsewhere left marked for the face
  // (no other id names them): still the face's until it closes, when they are withdrawn too.
  ResourceSet replaced_subs;
  ResourceSet replaced_tokens;
  // Every id this node sends on the face (declarations and interests): fetch_add(1), from 1.
  std::atomic<std::uint32_t> next_id{1};

  std::uint32_t take_id() { return next_id.fetch_add(1, std::memory_order_relaxed); }
};

class HatContext : public hat::HatContext {};

class Hat final : public HatTrait {
 public:
  // `region` is North.
  explicit Hat(const Region& region);

  // The upstream face: the first face of the tables' faces map this region owns, or null.
  std::shared_ptr<FaceState> upstream_face(const TablesData& tables) const;
  // The face's client::HatFace for this region; a face without one is a broken invariant.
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
  bool remote_tokens_of(const TablesData& tables, const std::shared_ptr<Resource>& res) const override;
  ResourceSet remote_tokens_matching(const TablesData& tables, const std::shared_ptr<Resource>& res) const override;
  ResourceMap<Sources> sourced_tokens(const TablesData& tables) const override;

 private:
  // The four steps of the replay to a new upstream face.
  void repropagate_interests(DispatchContext& ctx, OtherHats& others);
  void repropagate_subscribers(DispatchContext& ctx, OtherHats& others);
  void repropagate_queryables(DispatchContext& ctx, OtherHats& others);
  void repropagate_tokens(DispatchContext& ctx, OtherHats& others);

  // Constant after construction.
  const Region region_;
};

}  // namespace qurel::net::routing::hat::client
