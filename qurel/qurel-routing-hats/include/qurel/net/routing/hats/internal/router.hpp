// router::Hat: the strategy of the North region of a router node and of every South region of
// role router. Its faces lead to other routers, which form a link-state network: every router
// is the root of a shortest-path tree, and what a router declares (a subscriber, queryable or
// liveliness token it holds, or holds on behalf of its other regions) travels along its own
// tree, each Declare carrying the root's index in the sender's graph as node id (the routing
// context). A receiving router turns that index back into the root's id through the link the
// declaration came on (get_router). Data and queries follow the tree of the router they entered
// through: data toward every router holding a matching subscriber, queries toward the routers
// serving matching queryables, nearest first.
//  - State: the graph (absent until init), the resources on which some router holds a
//    subscriber, queryable or token, and the tree worker, which recomputes the trees at most
//    once per 100 ms after every change of the graph and then sends each tree's new children
//    what its root declared.
//  - router::HatFace: the face's link in the graph (none for a transport that closed before it
//    could be linked). router::HatContext: per resource, the routers holding each kind.
//  - Interests: routers take no part; every interest operation has a fixed answer.
//  - Everything the strategy emits goes through a sink delivered once the tables lock is
//    released: the context's, or the tree worker's for the re-sends of a tree computation.
//    Sourced declarations carry the resource's full key expression.
//  - When routers leave the graph (a face closes, or a received link state drops them), every
//    holder that no longer names a node of the graph is stripped, for all three kinds.
// Logging: spans and "return" events under "qurel::net::routing::hat::router" (and its
// "::pubsub", "::queries", "::token"), built only when their level is enabled.
// Thread safety: as every strategy (HatTrait); the tree worker takes the tables write lock
// alone (never the control mutex) and runs do_compute_trees under it.
#pragma once

#include <qurel/net/routing/hat/hat.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qurel::net_protocol {
class Network;
class TreesComputationWorker;
}  // namespace qurel::net_protocol

namespace qurel::net::routing::hat::router {

class HatFace : public hat::HatFace {
 public:
  // The face's link in the graph; none until the face is linked, or when its transport closed
  // before it could be.
  std::optional<std::size_t> link_id;
};

// The routers holding one kind of entity on one resource: ids (`Entry` an id) or ids with a
// value (`Entry` a pair), kept in a vector sorted by id. A resource has a few holders and the
// route computations walk all of them for every matching resource: contiguous entries spare
// them a pointer chase per holder.
template <class Entry>
class Holders {
 public:
  using value_type = Entry;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  const_iterator find(const QurelIdProto& qid) const {
    const auto at = lower(qid);
    return at != entries_.end() && id_of(*at) == qid ? const_iterator(at) : end();
  }
  bool contains(const QurelIdProto& qid) const { return find(qid) != end(); }

  // Sets: adds `qid`; false when it was there.
  std::pair<const_iterator, bool> insert(const QurelIdProto& qid) {
    const auto at = lower(qid);
    if (at != entries_.end() && *at == qid) return {at, false};
    return {entries_.insert(at, qid), true};
  }
  // Maps: sets the value of `qid`, adding it when absent.
  template <class V>
  void insert_or_assign(const QurelIdProto& qid, V&& value) {
    const auto at = lower(qid);
    if (at != entries_.end() && at->first == qid) {
      at->second = std::forward<V>(value);
    } else {
      entries_.emplace(at, qid, std::forward<V>(value));
    }
  }
  // The number of entries removed (0 or 1).
  std::size_t erase(const QurelIdProto& qid) {
    const auto at = lower(qid);
    if (at == entries_.end() || id_of(*at) != qid) return 0;
    entries_.erase(at);
    return 1;
  }
  // Removes the entries `pred` accepts; the order of the rest stays.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    return std::erase_if(entries_, std::forward<Pred>(pred));
  }

 private:
  static const QurelIdProto& id_of(const Entry& entry) {
    if constexpr (requires { entry.first; }) {
      return entry.first;
    } else {
      return entry;
    }
  }
  typename std::vector<Entry>::iterator lower(const QurelIdProto& qid) {
    return std::ranges::lower_bound(entries_, qid, std::less<>{}, id_of);
  }
  typename std::vector<Entry>::const_iterator lower(const QurelIdProto& qid) const {
    return std::ranges::lower_bound(entries_, qid, std::less<>{}, id_of);
  }

  std::vector<Entry> entries_;
};

// Router id to the resources on which it holds one kind of entity: the reverse of the holder
// sets, kept with them.
using HeldBy = std::unordered_map<QurelIdProto, ResourceSet>;

class HatContext : public hat::HatContext {
 public:
  // The routers holding a subscriber (queryable, token) on exactly this resource; this node's
  // own id while its other regions hold one.
  Holders<QurelIdProto> router_subs;
  Holders<std::pair<QurelIdProto, message::QueryableInfoType>> router_qabls;
  Holders<QurelIdProto> router_tokens;
};

class Hat final : public HatTrait {
 public:
  // `region` is North or South of role router. Starts the tree worker (on the "net" pool).
  explicit Hat(const Region& region);
  ~Hat() override;
  Hat(const Hat&) = delete;
  Hat& operator=(const Hat&) = delete;

  // The graph; null before init. Read under the tables lock.
  const net_protocol::Network* network() const { return network_.get(); }
  // The resources on which some router (this one included) holds each kind.
  const ResourceSet& sub_resources() const { return sub_resources_; }
  const ResourceSet& qabl_resources() const { return qabl_resources_; }
  const ResourceSet& token_resources() const { return token_resources_; }

  // The face's router::HatFace for this region; a face without one is a broken invariant.
  HatFace& face_hat(FaceState& face) const;
  const HatFace& face_hat(const FaceState& face) const;

  // ---- Sourced declarations along the trees. `src_face` is the face the declaration came on
  // (null when the tree computation re-sends); `source` the router that declared it. The
  // declarations go into `sink`.
  void propagate_sourced_subscriber(TablesData& tables, const std::shared_ptr<Resource>& res,
                                    const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
      DeclarationSink& sink);
  void propagate_sourced_queryable(TablesData& tables, const std::shared_ptr<Resource>& res,
                                   const message::QueryableInfoType& info, const std::shared_ptr<FaceState>& src_face,
                                   const QurelIdProto& source,
      DeclarationSink& sink);
  void propagate_sourced_token(TablesData& tables, const std::shared_ptr<Resource>& res,
                               const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
      DeclarationSink& sink);
  void propagate_forget_sourced_subscriber(TablesData& tables, const std::shared_ptr<Resource>& res,
                                           const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
      DeclarationSink& sink);
  void propagate_forget_sourced_queryable(TablesData& tables, const std::shared_ptr<Resource>& res,
                                          const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
      DeclarationSink& sink);
  void propagate_forget_sourced_token(TablesData& tables, const std::shared_ptr<Resource>& res,
                                      const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
      DeclarationSink& sink);
  // Sends the declaration to the faces toward `children` (node indices of the graph), except
  // `src_face`, with `routing_context` as node id.
  void send_sourced_subscriber_to_net_children(TablesData& tables, const std::vector<std::size_t>& children,
                                               const std::shared_ptr<Resource>& res,
                                               const std::shared_ptr<FaceState>& src_face, NodeId routing_context,
      DeclarationSink& sink);
  void send_sourced_queryable_to_net_children(TablesData& tables, const std::vector<std::size_t>& children,
                                              const std::shared_ptr<Resource>& res,
                                              const message::QueryableInfoType& info,
                                              const std::shared_ptr<FaceState>& src_face, NodeId routing_context,
      DeclarationSink& sink);
  void send_sourced_token_to_net_children(TablesData& tables, const std::vector<std::size_t>& children,
                                          const std::shared_ptr<Resource>& res,
                                          const std::shared_ptr<FaceState>& src_face, NodeId routing_context,
      DeclarationSink& sink);
  // Router `qid` is gone: removes this node's link to it (nothing the second time), then strips
  // from every resource of the kind each holder, this node excepted, that is no longer a node
  // of the graph. Returns the resources that lost their last holder other than this node.
  ResourceSet unregister_node_subscribers(const QurelIdProto& qid);
  ResourceSet unregister_node_queryables(const QurelIdProto& qid);
  ResourceSet unregister_node_tokens(const QurelIdProto& qid);
  // The router that `routing_context`, received on `face`, names; none (and an error line)
  // for a face without link or an unknown context.
  std::optional<QurelIdProto> get_router(const FaceState& face, NodeId routing_context) const;
  // The face of this region toward the neighbour router `qid` (the lowest face id should two
  // be open); null when none.
  std::shared_ptr<FaceState> face_toward(const TablesData& tables, const QurelIdProto& qid) const;

  // ---- Tree computation.
  // Asks the worker for a computation over `tables_ref`; never waits.
  void compute_trees_async(const std::shared_ptr<TablesLock>& tables_ref);
  // One computation: the trees, the re-sends to every tree's new children (into `sink`), the
  // region's routes invalidated. Runs with the tables write lock held.
  void do_compute_trees(TablesData& tables, DeclarationSink& sink);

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

  // ---- HatInterestTrait: fixed answers, nothing recorded or sent.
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
  // The graph, which must exist ("router Network should be initialized").
  net_protocol::Network& net() const;
  // The resource's router::HatContext for this region (a broken invariant when missing).
  HatContext& res_hat(const Resource& res) const;
  // This node's own id (the graph's own node).
  const QurelIdProto& own_qid() const;
  // Remembers the tables for the requests made without a context (update_from_config).
  void remember_tables(const std::shared_ptr<TablesLock>& tables_ref) { tables_ref_ = tables_ref; }
  // The closing face (the context's source) lets go of its own link in the graph, once (its
  // later calls find none); the lists that tell of it leave with the context's sink. Another
  // face to the same router (a reconnection that overlapped) keeps that router linked.
  void release_link(DispatchContext& ctx);
  // The re-send pass of a tree computation: each tree that gained children (`new_children`,
  // per tree index) is sent, toward its new children, what its root holds of each kind.
  void resend_to_new_children(TablesData& tables, const std::vector<std::vector<std::size_t>>& new_children,
                              DeclarationSink& sink);
  enum class Held { Subscribers, Queryables, Tokens };
  // Strips from every resource of the kind each holder, this node excepted, that is no longer
  // a node of the graph; returns the resources that lost their last holder but this node.
  ResourceSet strip_departed(Held kind);

  // Constant after construction.
  const Region region_;
  // Guarded by the tables write lock (read under the read lock).
  std::unique_ptr<net_protocol::Network> network_;
  ResourceSet sub_resources_;
  ResourceSet token_resources_;
  ResourceSet qabl_resources_;
  // Per kind, what each router holds (this node's own id among them): the re-send pass visits
  // what a grown tree's root holds instead of every resource of the kind.
  HeldBy subs_by_router_;
  HeldBy qabls_by_router_;
  HeldBy tokens_by_router_;
  std::weak_ptr<TablesLock> tables_ref_;
  // Neighbour router to its face of this region: set when the face opens, dropped when it
  // closes, and checked against the tables' faces on every look-up.
  std::unordered_map<QurelIdProto, FaceId> faces_by_router_;
  // Thread-safe itself; destroyed first, so no computation outlives the fields above.
  std::unique_ptr<net_protocol::TreesComputationWorker> trees_worker_;
};

}  // namespace qurel::net::routing::hat::router
