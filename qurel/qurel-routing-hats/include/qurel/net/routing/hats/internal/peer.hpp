// peer::Hat: the strategy of the North region of a peer node and of every South region of
// peers. Its faces are transports to other peers of the region. It keeps a discovery graph of
// the region and never relays inside it: what one face of the region declares or sends reaches
// another face of the same region only through its multicast groups; the region's faces learn
// of declarations, data, queries and tokens only on behalf of the node's other regions.
//  - State: Unstarted (from construction until init), NorthGossip (North; a one-hop Gossip,
//    or none when gossip is switched off) or Linkstate (a multi-hop Network: North when gossip
//    is multi-hop, else a South peer region, whose own node is marked a gateway). init moves it
//    once; a region-dependent operation in Unstarted, or a second init, stops the program.
//  - peer::HatFace: its data in the slot of its region in every face: the interests the face
//    declared (remote_interests), what this node declared to the face (local_*) and what the
//    face declared (remote_*), and the counter of the ids this node uses toward the face (from
//    1, wrapping as a u32; interest id 0 is the initial interest between two North peers).
//  - peer::HatContext: nothing per resource.
//  - A new North face with bound North opens the initial interest (id 0) both ways: it is
//    replayed the other regions' subscribers, queryables (merged over the regions) and tokens,
//    then sent DeclareFinal 0; the peer's own DeclareFinal 0 finalizes it and releases that
//    peer's start-up connector. A face with bound South is forwarded the other South regions'
//    interests (CurrentFuture, fresh ids). A face of a South peer region is told nothing.
//  - Fixed answers: mode Peer; map_routing_context 0; remote_node_id_to_qid the face's qid;
//    no links or successors; new_local_face fails; info the graph as DOT text.
// Logging: spans and "return" events under "qurel::net::routing::hat::peer" (and its
// "::pubsub", "::queries", "::token", "::interests"), built only when their level is enabled.
// Thread safety: as every strategy (HatTrait); the graph is changed only under the tables
// write lock and read under the read lock.
#pragma once

#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/local_resources.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qurel::net_protocol {
class Gossip;
class Network;
}  // namespace qurel::net_protocol

namespace qurel::net::routing::hat::peer {

class HatFace : public hat::HatFace {
 public:
  // Interests the face declared to this node, by the face's ids.
  std::map<message::InterestId, RemoteInterest> remote_interests;
  // Subscribers this node declared to the face, simple and aggregated.
  LocalSubscribers local_subs;
  // Subscribers the face declared, by its ids.
  std::map<message::EntityId, std::shared_ptr<Resource>> remote_subs;
  // Tokens this node declared to the face, with the id used.
  ResourceMap<std::uint32_t> local_tokens;
  // Tokens the face declared, by its ids.
  std::map<message::EntityId, std::shared_ptr<Resource>> remote_tokens;
  // Keys whose marks an id declared again elsewhere left behind and no id names any more: the
  // face's close clears them with the rest.
  ResourceSet replaced_subs;
  ResourceSet replaced_tokens;
  // Queryables this node declared to the face, with the information last sent.
  LocalQueryables local_qabls;
  // Queryables the face declared, by its ids, with their information.
  std::map<message::EntityId, std::pair<std::shared_ptr<Resource>, message::QueryableInfoType>> remote_qabls;
  // Every id this node sends on the face (declarations and interests): fetch_add(1), from 1.
  std::atomic<std::uint32_t> next_id{1};
  // The face's link in the graph: none without a graph, before the face is linked, or when its
  // transport closed first. A peer may be reached by two faces at once (a reconnection that
  // overlapped): each face lets go of its own link only.
  std::optional<std::size_t> link_id;

  std::uint32_t take_id() { return next_id.fetch_add(1, std::memory_order_relaxed); }
};

class HatContext : public hat::HatContext {};

class Hat final : public HatTrait {
 public:
  // The three states; the graphs are owned here and reached only by the strategy's sources.
  struct Unstarted {
    Region region;
  };
  struct NorthGossip {
    std::unique_ptr<net_protocol::Gossip> gossip;  // null: gossip switched off
  };
  struct Linkstate {
    std::unique_ptr<net_protocol::Network> network;
    Region region;
  };

  // `region` is North or South of role peer.
  explicit Hat(const Region& region);
  ~Hat() override;
  Hat(const Hat&) = delete;
  Hat& operator=(const Hat&) = delete;

  // Whether init has run successfully.
  bool started() const { return !std::holds_alternative<Unstarted>(state_); }
  // The graph of the Linkstate state, or the Gossip of the NorthGossip state; null otherwise.
  const net_protocol::Network* network() const;
  const net_protocol::Gossip* gossip() const;

  // The faces of the tables that this strategy owns, in the faces map's order.
  std::vector<std::shared_ptr<FaceState>> owned_faces(const TablesData& tables) const;
  // The face's peer::HatFace for this region; a face without one is a broken invariant.
  HatFace& face_hat(FaceState& face) const;
  const HatFace& face_hat(const FaceState& face) const;

  // The faces `route_interest` asks: for a Current interest, the owned faces other than
  // `src` with bound North whose initial interest is open, then `extra` when given; for the
  // upstream selection, the owned faces with bound South.
  std::vector<std::shared_ptr<FaceState>> forward_selection(const TablesData& tables, FaceId src,
                                                            const std::shared_ptr<FaceState>& extra) const;
  std::vector<std::shared_ptr<FaceState>> upstream_selection(const TablesData& tables) const;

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
  ResourceMap<message::QueryableInfoType> remote_queryables(const TablesData& tables) const override;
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

  // Declares `res` to `dst` when `dst` should know it: a North face unasked (under the
  // initial interest), a face of a South region only through a matching interest.
  void maybe_propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                  const std::shared_ptr<Resource>& res) const;
  void maybe_propagate_queryable(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                                 const std::shared_ptr<Resource>& res, const message::QueryableInfoType& info) const;
  void maybe_propagate_token(DispatchContext& ctx, const std::shared_ptr<FaceState>& dst,
                             const std::shared_ptr<Resource>& res) const;

 private:
  // The region served; stops the program in Unstarted.
  const Region& served_region() const;
  // The graph's DOT text; "graph {}" without one.
  std::string graph_dot() const;
  // The steps of the replay to a new face.
  void repropagate_interests(DispatchContext& ctx, OtherHats& others) const;
  void repropagate_subscribers(DispatchContext& ctx, OtherHats& others) const;
  void repropagate_queryables(DispatchContext& ctx, OtherHats& others) const;
  void repropagate_tokens(DispatchContext& ctx, OtherHats& others) const;
  // Ends a peer's initial interest: releases its start-up connector.
  void terminate_peer_connector(DispatchContext& ctx) const;

  void maybe_unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                                    const std::shared_ptr<Resource>& res) const;
  void maybe_unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                                   const std::shared_ptr<Resource>& res) const;
  void maybe_unpropagate_token(DispatchContext& ctx, const std::shared_ptr<FaceState>& face,
                               const std::shared_ptr<Resource>& res) const;

  // Set once by init (under the tables write lock, before any face exists).
  std::variant<Unstarted, NorthGossip, Linkstate> state_;
};

// The merge of the remote queryables of every region, folded in region order: a resource
// already present merges (complete when either is; the distance of the complete one, or the
// smaller when both have the same completeness).
ResourceMap<message::QueryableInfoType> merged_remote_queryables(const TablesData& tables, OtherHats& others);

}  // namespace qurel::net::routing::hat::peer
