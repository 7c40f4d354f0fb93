// FloodHat: a small flat routing strategy for tests: every face of its region that declared
// something matching receives it. Later routing issues extend it; here it has the base
// operations:
//  - owns: region equality; new_face: a FloodFace (per-face maps, an id counter); new_resource:
//    an empty context; new_remote: the face itself;
//  - new_local_face and new_transport_unicast_face: a routes-version bump (as
//    disable_all_routes); handle_oam: records the message;
//  - map_routing_context: 0, or a knob's function of the face; remote_node_id_to_qid: the
//    face's qid; gateways, gateways_of and mode: knobs; info: "graph {}"; no links, no
//    successors;
//  - disable_data_routes / disable_query_routes: empty this region's caches of the resource
//    and of its matches (and the resource's final data routes); disable_all_routes: +1 to the
//    region's and the tables' routes versions;
//  - knobs to fail init, new_transport_unicast_face and handle_oam, and to emit a declaration
//    from new_local_face;
//  - subscribers and queryables: register_* records the face's id -> resource (and the
//    queryable's information) in its FloodFace and marks the face's FaceContext (the mark
//    cleared, or the information merged again, when the face's last one there goes);
//    propagate_* tells every face of its region but the source a DeclareSubscriber (or
//    DeclareQueryable with the merged information of the other holders) once, with an id from
//    the face's counter and the key from Resource::decl_key; a queryable is told again when its
//    information changes; unpropagate_* sends the matching undeclaration to every face told;
//    unregister_queryable answers LastUnregistered when no face of the region still holds a
//    queryable on the resource, InfoUpdate when one does, Noop for an unknown id;
//    remote_*_of/_matching and sourced_* read the faces of its region; a new transport face is
//    told every subscriber and queryable known in any region;
//  - compute_data_route: the faces of its region whose context on a matching resource has a
//    subscriber, then its region's multicast group faces; compute_query_route: the queryable
//    faces of its region on matching resources, complete when the resource's key includes the
//    query's.
//  - interests: register_interest / unregister_interest keep the face's RemoteInterests;
//    send_current_* declare the matches of its region (but the requester's own) and of the
//    other regions to the requester under the interest id; send_declare_final emits
//    Declare { interest id, DeclareFinal } to the requester; route_interest forwards the
//    interest under a fresh id on every owned face marked upstream (mark_upstream), recording an
//    InterestState (future part) and a pending current interest with its clean-up task (current
//    part), and answers Noop when a current part waits upstream, ResolvedCurrentInterest
//    otherwise; route_declare_final and route_current_token follow the breadcrumbs of the
//    forwarded ids; route_interest_final sends Final on the faces the interest went to.
//  - tokens: as subscribers (register_token marks the face's context; propagate_token tells
//    every other face of its region a DeclareToken once; unpropagate_token withdraws it;
//    unregister_token answers null for an unknown id or one whose resource the face still
//    holds under another id); propagate_current_token tells the requester under its interest
//    id; unregister_face_tokens forgets and returns every token of the face.
// Records of what it was asked are kept behind their own lock, readable from any thread.
// Thread safety: as every strategy (HatTrait).
#pragma once

#include <qurel/message/oam.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/sync/mutex.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qurel::net::testing {

using routing::FaceId;
using routing::NodeId;
using routing::Region;

// FloodHat's context in every face.
class FloodFace : public routing::hat::HatFace {
 public:
  // Ids of the declarations this node sends on the face (from 1).
  std::atomic<std::uint32_t> next_id{1};
  // What the face declared to this node, by its ids.
  std::map<message::EntityId, std::shared_ptr<routing::Resource>> remote_subs;
  std::map<message::EntityId, std::pair<std::shared_ptr<routing::Resource>, message::QueryableInfoType>> remote_qabls;
  std::map<message::EntityId, std::shared_ptr<routing::Resource>> remote_tokens;
  // What this node told the face, with the ids it used (and the queryable information).
  routing::ResourceMap<message::EntityId> local_subs;
  routing::ResourceMap<std::pair<message::EntityId, message::QueryableInfoType>> local_qabls;
  routing::ResourceMap<message::EntityId> local_tokens;
  // Interests with a future part the face's party declared, by its ids.
  std::map<message::InterestId, routing::hat::RemoteInterest> remote_interests;
  // The interests of the face's party this node forwarded, by its ids: each upstream face with
  // the id used there.
  std::map<message::InterestId, std::vector<std::pair<std::weak_ptr<routing::FaceState>, message::InterestId>>>
      forwarded;
  // Interests are forwarded on the upstream faces of the North region (mark_upstream).
  bool upstream = false;
};

// FloodHat's context in every registered resource: nothing.
class FloodContext : public routing::hat::HatContext {};

struct FloodKnobs {
  // init fails with this message.
  std::optional<std::string> fail_init;
  // new_transport_unicast_face fails with this message.
  std::optional<std::string> fail_new_transport_unicast_face;
  // handle_oam fails with this message.
  std::optional<std::string> fail_handle_oam;
  // new_local_face emits a declaration toward the new face (a broken invariant).
  bool emit_from_new_local_face = false;
  // new_transport_unicast_face emits these declarations toward the faces of the given ids
  // (each a DeclareFinal carrying the entry's interest id), in order.
  std::vector<std::pair<FaceId, message::InterestId>> emit_from_new_transport_unicast_face;
  // The routing context of a message from a face (0 when unset).
  std::function<NodeId(const routing::FaceState&)> map_routing_context;
  std::optional<std::vector<protocol::QurelIdProto>> gateways;
  std::optional<std::vector<protocol::QurelIdProto>> gateways_of;
};

class FloodHat : public routing::hat::HatTrait {
 public:
  using Knobs = FloodKnobs;

  struct Records {
    std::size_t init_calls = 0;
    std::vector<FaceId> new_local_faces;
    std::vector<FaceId> new_transport_unicast_faces;
    std::vector<FaceId> closed_faces;
    std::vector<std::pair<FaceId, message::Oam>> oams;
  };

  FloodHat(Region region, protocol::WhatAmI mode, Knobs knobs = {});

  Records records() const { return *records_.lock(); }

  // The face's FloodFace: a face without one in this region is a broken invariant.
  FloodFace& face_hat(routing::FaceState& face) const;

  // ---- base
  QResult<void> init(routing::TablesData& tables, std::shared_ptr<routing::RuntimeHandle> runtime) override;
  std::unique_ptr<routing::hat::HatFace> new_face() override;
  std::unique_ptr<routing::hat::HatContext> new_resource() override;
  std::optional<routing::hat::Remote> new_remote(const std::shared_ptr<routing::FaceState>& face,
                                                 NodeId node_id) override;
  QResult<void> new_local_face(routing::DispatchContext& ctx,
                               const std::shared_ptr<routing::TablesLock>& tables_ref) override;
  QResult<void> new_transport_unicast_face(routing::DispatchContext& ctx, const transport::TransportUnicast& transport,
                                           routing::hat::OtherHats& others) override;
  QResult<void> handle_oam(routing::DispatchContext& ctx, message::Oam& oam, routing::hat::OtherHats& others) override;
  NodeId map_routing_context(const routing::TablesData& tables, const routing::FaceState& face,
                             NodeId node_id) const override;
  std::string info() const override;
  void close_face(routing::DispatchContext& ctx) override;
  QResult<void> update_from_config(routing::TablesData& tables,
                                   const std::shared_ptr<routing::RuntimeHandle>& runtime) override;
  routing::hat::LinksInfo links_info() const override;
  std::optional<protocol::QurelIdProto> route_successor(const protocol::QurelIdProto& src,
                                                        const protocol::QurelIdProto& dst) const override;
  std::vector<routing::hat::SuccessorEntry> route_successors() const override;
  protocol::WhatAmI mode() const override;
  Region region() const override;
  std::optional<protocol::QurelIdProto> remote_node_id_to_qid(const routing::FaceState& face,
                                                              NodeId node_id) const override;
  std::optional<std::vector<protocol::QurelIdProto>> gateways_of(const routing::TablesData& tables,
                                                                 const protocol::QurelIdProto& qid) const override;
  std::optional<std::vector<protocol::QurelIdProto>> gateways(const routing::TablesData& tables) const override;
  bool owns(const routing::FaceState& face) const override;
  void disable_data_routes(const std::shared_ptr<routing::Resource>& res) override;
  void disable_query_routes(const std::shared_ptr<routing::Resource>& res) override;
  void disable_all_routes(routing::TablesData& tables) override;

  // ---- interests
  routing::hat::RouteInterestResult route_interest(routing::DispatchContext& ctx, const message::Interest& msg,
                                                   const std::shared_ptr<routing::Resource>& res,
                                                   const routing::hat::Remote& src) override;
  void route_interest_final(routing::DispatchContext& ctx, const message::Interest& msg,
                            const routing::hat::RemoteInterest& remote_interest) override;
  std::optional<routing::hat::DeclareFinalRoute> route_declare_final(routing::DispatchContext& ctx,
                                                                     message::InterestId interest_id) override;
  routing::hat::RouteCurrentDeclareResult route_current_token(routing::DispatchContext& ctx,
                                                              message::InterestId interest_id,
                                                              const std::shared_ptr<routing::Resource>& res) override;
  void send_current_subscribers(routing::DispatchContext& ctx, const message::Interest& msg,
                                const std::shared_ptr<routing::Resource>& res,
                                const routing::ResourceMap<routing::hat::SubscriberInfo>& others) override;
  void send_current_queryables(routing::DispatchContext& ctx, const message::Interest& msg,
                               const std::shared_ptr<routing::Resource>& res,
                               const routing::ResourceMap<message::QueryableInfoType>& others) override;
  void send_current_tokens(routing::DispatchContext& ctx, const message::Interest& msg,
                           const std::shared_ptr<routing::Resource>& res, const routing::ResourceSet& others) override;
  void propagate_current_token(routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res,
                               const routing::hat::CurrentInterest& interest) override;
  void send_declare_final(routing::DispatchContext& ctx, message::InterestId interest_id,
                          const routing::hat::Remote& src) override;
  void register_interest(routing::DispatchContext& ctx, const message::Interest& msg,
                         const std::shared_ptr<routing::Resource>& res) override;
  std::optional<routing::hat::RemoteInterest> unregister_interest(routing::DispatchContext& ctx,
                                                                  const message::Interest& msg) override;
  routing::hat::RemoteInterestSet remote_interests(const routing::TablesData& tables) const override;

  // ---- publish/subscribe
  void register_subscriber(routing::DispatchContext& ctx, message::EntityId id,
                           const std::shared_ptr<routing::Resource>& res, NodeId node_id,
                           const routing::hat::SubscriberInfo& info) override;
  std::shared_ptr<routing::Resource> unregister_subscriber(routing::DispatchContext& ctx, message::EntityId id,
                                                           const std::shared_ptr<routing::Resource>& res,
                                                           NodeId node_id) override;
  routing::ResourceSet unregister_face_subscribers(routing::DispatchContext& ctx) override;
  void propagate_subscriber(routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res,
                            const std::optional<routing::hat::SubscriberInfo>& other_info) override;
  void unpropagate_subscriber(routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) override;
  bool remote_subscribers_of(const routing::TablesData& tables,
                             const std::shared_ptr<routing::Resource>& res) const override;
  routing::ResourceMap<routing::hat::SubscriberInfo> remote_subscribers_matching(
      const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) const override;
  routing::ResourceMap<routing::hat::Sources> sourced_subscribers(const routing::TablesData& tables) const override;
  routing::ResourceMap<routing::hat::Sources> sourced_publishers(const routing::TablesData& tables) const override;
  routing::SharedDataRoute compute_data_route(const routing::TablesData& tables, const Region& src_region,
                                              routing::RoutingExpr& expr, NodeId node_id) const override;

  // ---- queries
  void register_queryable(routing::DispatchContext& ctx, message::EntityId id,
                          const std::shared_ptr<routing::Resource>& res, NodeId node_id,
                          const message::QueryableInfoType& info) override;
  routing::hat::UnregisterEntityResult unregister_queryable(routing::DispatchContext& ctx, message::EntityId id,
                                                            const std::shared_ptr<routing::Resource>& res,
                                                            NodeId node_id) override;
  routing::ResourceSet unregister_face_queryables(routing::DispatchContext& ctx) override;
  void propagate_queryable(routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res,
                           const std::optional<message::QueryableInfoType>& other_info) override;
  void unpropagate_queryable(routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) override;
  std::optional<message::QueryableInfoType> remote_queryables_of(
      const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) const override;
  routing::ResourceMap<message::QueryableInfoType> remote_queryables_matching(
      const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) const override;
  routing::ResourceMap<routing::hat::Sources> sourced_queryables(const routing::TablesData& tables) const override;
  routing::ResourceMap<routing::hat::Sources> sourced_queriers(const routing::TablesData& tables) const override;
  routing::SharedQueryRoute compute_query_route(const routing::TablesData& tables, const Region& src_region,
                                                routing::RoutingExpr& expr, NodeId node_id) const override;

  // ---- tokens
  void register_token(routing::DispatchContext& ctx, message::EntityId id,
                      const std::shared_ptr<routing::Resource>& res, NodeId node_id) override;
  std::shared_ptr<routing::Resource> unregister_token(routing::DispatchContext& ctx, message::EntityId id,
                                                      const std::shared_ptr<routing::Resource>& res,
                                                      NodeId node_id) override;
  routing::ResourceSet unregister_face_tokens(routing::DispatchContext& ctx) override;
  void propagate_token(routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) override;
  void unpropagate_token(routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) override;
  bool remote_tokens_of(const routing::TablesData& tables,
                        const std::shared_ptr<routing::Resource>& res) const override;
  routing::ResourceSet remote_tokens_matching(const routing::TablesData& tables,
                                              const std::shared_ptr<routing::Resource>& res) const override;
  routing::ResourceMap<routing::hat::Sources> sourced_tokens(const routing::TablesData& tables) const override;

 private:
  // Visits every face of the tables' faces map that this region owns.
  template <class F>
  void for_each_owned_face(const routing::TablesData& tables, F&& visit) const;
  // Tells `face` of the subscriber (queryable with `info`) on `res` unless it was told so.
  // With an interest id, the face is told again (under the id it was told before) as an answer
  // to that interest.
  void tell_subscriber(routing::DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                       const std::shared_ptr<routing::Resource>& res,
                       std::optional<message::InterestId> interest_id = std::nullopt);
  void tell_queryable(routing::DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                      const std::shared_ptr<routing::Resource>& res, const message::QueryableInfoType& info,
                      std::optional<message::InterestId> interest_id = std::nullopt);
  void tell_token(routing::DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                  const std::shared_ptr<routing::Resource>& res,
                  std::optional<message::InterestId> interest_id = std::nullopt);

  // Constant after construction.
  const Region region_;
  const protocol::WhatAmI mode_;
  const Knobs knobs_;
  // Its own lock: read by tests from any thread.
  mutable sync::Mutex<Records> records_;
};

// Marks `face` (of a FloodHat region) as an upstream face: interests routed by the North
// FloodHat are forwarded on it. Takes the control mutex and the write lock.
void mark_upstream(routing::TablesLock& tables, routing::FaceState& face);

}  // namespace qurel::net::testing
