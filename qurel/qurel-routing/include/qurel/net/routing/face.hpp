// FaceState, Face and WeakFace: routing's endpoint for one party it exchanges messages with:
// a local session of this process, a peer over a unicast transport, a multicast group, or a
// peer seen on a multicast group.
//  - FaceState: everything routing knows of the party: identity and region (constant after
//    building), the outgoing primitives, the key-expression ids declared in each direction,
//    the interests it declared and was sent, the face's tasks, and one context per strategy
//    region. (The current interests and queries pending on it are kept by the tables'
//    InterestBook and QueryBook, under the locks that guard them.)
//    Shared by the faces map, every Face, the resources' face contexts and the strategies.
//  - FaceStateBuilder: sets the identity before the state is shared.
//  - Face: the tables and the state: messages enter routing through it (it is the face's
//    Primitives: a declaration, data, a query, a reply or a final reply given to it is routed
//    on the caller's thread). WeakFace: the same as weak handles, for long-lived tasks that
//    must not keep a closed face alive.
// Text forms: display "{region}/{short qid}:{id}" ("local/1a2b3c4d:3"); debug
// "FaceState { id: 3, qid: .., region: Local }".
// Thread safety: a FaceState is shared between threads; each mutable field names the lock
// that guards it. Face and WeakFace are values, freely copied between threads.
#pragma once

#include <qurel/collections/int_hash_map.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/queryable_info.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/hat/current_interest.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/net/routing/region_map.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/routing/text_forms.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/sync/thread_annotations.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qurel::task {
class CancellationToken;
class TaskController;
}  // namespace qurel::task

namespace qurel::net::routing {

using protocol::Bound;
using protocol::QurelIdProto;
using protocol::WhatAmI;

// One interest this node sent on a face: the face's id, the options, the interest's resource
// (null: every key) and whether the upstream side has finalised it.
struct InterestState {
  FaceId face = 0;
  message::InterestOptions options;
  std::shared_ptr<Resource> res;
  bool finalized = false;

  // Marks it finalised and, for options S or Q with a resource, sets the matching
  // interest-finalized flag of the resource's context for the face (when it exists).
  void set_finalized();
};

namespace detail::data {
struct RouteMemo;
class MemoHold;
}  // namespace detail::data

// The last data-routing decision for messages entering through one face (their key, the
// destinations that pass, valid for one tables generation), so that a stream of messages on one
// key is routed without the tables lock. Used by the data path alone; it holds the decision's
// destination faces, so the face's close drops it. A thread that finds it in use by another
// routes without it.
// Thread safety: any thread, any time.
class DataRouteMemoSlot {
 public:
  DataRouteMemoSlot() = default;
  DataRouteMemoSlot(const DataRouteMemoSlot&) = delete;
  DataRouteMemoSlot& operator=(const DataRouteMemoSlot&) = delete;
  ~DataRouteMemoSlot();

  // Drops the decision held (at once, or when its user is done with it) and keeps none from
  // now on.
  void close();

 private:
  friend class detail::data::MemoHold;
  // Null, a decision, or one of the data path's two marks (in use, closed).
  std::atomic<detail::data::RouteMemo*> memo_{nullptr};
};

using ExprMappings = collections::IntHashMap<message::ExprId, std::shared_ptr<Resource>>;
using HatFaces = RegionMap<std::unique_ptr<hat::HatFace>>;

class FaceState {
 public:
  ~FaceState();
  FaceState(const FaceState&) = delete;
  FaceState& operator=(const FaceState&) = delete;

  // ---- Constant after building.
  const FaceId id;
  // The peer's node id; this node's own id for a session face.
  const QurelIdProto qid;
  // The peer's role: Client for session faces.
  const WhatAmI whatami;
  const Region region;
  // Serves a session of this process: always gets full key expressions, and its queryables
  // have distance 0.
  const bool is_local;
  // Which side the face lies on, as the runtime classified it (North for sessions and groups).
  const Bound bound;
  // The outgoing interface toward the party.
  const std::shared_ptr<primitives::EPrimitives> primitives;
  // The multicast transport of a face on a multicast group; null otherwise.
  const std::shared_ptr<const transport::TransportMulticast> mcast_group;
  // The ingress chain slot (shared with the transport's demultiplexer): every face of a
  // unicast transport or with a multicast group has one; null for session faces.
  const IngressSlot in_interceptors;
  // The face's tasks, ended when the face closes. Thread-safe itself.
  const std::unique_ptr<task::TaskController> task_controller;

  // ---- Guarded by the control mutex and the tables write lock (read under the read lock).
  // Ids this node declared toward the party (added only with an id from get_next_local_id).
  ExprMappings local_mappings;
  // Ids the party declared to this node (removed only through remove_remote_mapping and
  // clear_mappings, which keep the id allocator's hint right).
  ExprMappings remote_mappings;
  // Interests with a future part this node sent on this face.
  std::unordered_map<message::InterestId, InterestState> local_interests;
  // Key-expression interests the party declared (null resource: every key).
  std::unordered_map<message::InterestId, std::shared_ptr<Resource>> remote_key_interests;
  // One context per strategy region, made by that strategy's new_face; the slots are fixed
  // after building, each context is changed by its own strategy.
  HatFaces hats;

  // Set by the first send_close.
  std::atomic<bool> closing{false};
  // Closed by send_close and by the tables' close.
  DataRouteMemoSlot data_route_memo;

  // The smallest id from 1 used in neither local_mappings nor remote_mappings; none when all
  // of 1..65535 are used (a peer can fill the space: callers then name the key in full).
  // Amortised constant time. Caller holds the tables write lock.
  std::optional<message::ExprId> get_next_local_id();
  // Removes the id the party declared and returns what it named; none when unknown.
  // Caller holds the tables write lock.
  std::optional<std::shared_ptr<Resource>> remove_remote_mapping(message::ExprId id);
  // Empties `mappings` (local_mappings or remote_mappings). Caller holds the tables write lock.
  void clear_mappings(ExprMappings& mappings);

  // Builds and installs the face's interceptor chains from `factories` at `version`: over a
  // Mux the ingress and egress chains of the unicast transport, over a McastMux the group's
  // egress chain, on a multicast peer's face its ingress chain; nothing for other faces. An
  // empty chain leaves its slot empty.
  void set_interceptors_from_factories(const InterceptorFactories& factories, std::size_t version);
  // Recomputes the interceptor caches of `res` for this face (each direction with a chain),
  // at the chain's version. Caller holds the tables write lock; the face has a context on `res`.
  void update_interceptors_caches(const std::shared_ptr<Resource>& res);

  // This region's strategy context, read back as the strategy's own type `T`: an empty slot
  // or a context of another type is the broken invariant `invariant`.
  template <class T>
  T& hat_face(const Region& of, std::string_view invariant) {
    std::unique_ptr<hat::HatFace>* slot = hats.get(of);
    return hat::downcast_context<T>(slot == nullptr ? nullptr : slot->get(), invariant);
  }
  template <class T>
  const T& hat_face(const Region& of, std::string_view invariant) const {
    const std::unique_ptr<hat::HatFace>* slot = hats.get(of);
    return hat::downcast_context<const T>(slot == nullptr ? nullptr : static_cast<const hat::HatFace*>(slot->get()),
                                          invariant);
  }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  friend class FaceStateBuilder;

  // Guarded with the mappings. Every id below next_id_hint_ is used or in freed_below_hint_
  // (which may also hold ids the party has declared again since: skipped when met), so the
  // search never rescans the used run from 1.
  std::uint32_t next_id_hint_ = 1;
  std::set<message::ExprId> freed_below_hint_;

  FaceState(FaceId id, const QurelIdProto& qid, WhatAmI whatami, const Region& region, bool is_local, Bound bound,
            std::shared_ptr<primitives::EPrimitives> primitives,
            std::shared_ptr<const transport::TransportMulticast> mcast_group, IngressSlot in_interceptors,
            HatFaces hats);
};

class FaceStateBuilder {
 public:
  // The identity of a new face; the role is Peer, it is not local, and it has no multicast
  // group and no ingress slot until set.
  FaceStateBuilder(FaceId id, const QurelIdProto& qid, const Region& region, Bound bound,
                   std::shared_ptr<primitives::EPrimitives> primitives, HatFaces hats);

  FaceStateBuilder& whatami(WhatAmI whatami);
  FaceStateBuilder& is_local(bool is_local);
  FaceStateBuilder& mcast_group(std::shared_ptr<const transport::TransportMulticast> group);
  FaceStateBuilder& in_interceptors(IngressSlot slot);

  // The built state; the builder is spent.
  std::shared_ptr<FaceState> build();

 private:
  FaceId id_;
  QurelIdProto qid_;
  Region region_;
  Bound bound_;
  std::shared_ptr<primitives::EPrimitives> primitives_;
  HatFaces hats_;
  WhatAmI whatami_ = WhatAmI::Peer;
  bool is_local_ = false;
  std::shared_ptr<const transport::TransportMulticast> mcast_group_;
  IngressSlot in_interceptors_;
};

class Face : public primitives::Primitives {
 public:
  Face(std::shared_ptr<TablesLock> tables, std::shared_ptr<FaceState> state)
      : tables(std::move(tables)), state(std::move(state)) {}
  Face(const Face&) = default;
  Face(Face&&) noexcept = default;
  Face& operator=(const Face&) = default;
  Face& operator=(Face&&) noexcept = default;
  ~Face() override = default;

  std::shared_ptr<TablesLock> tables;
  std::shared_ptr<FaceState> state;

  WeakFace downgrade() const;

  // ---- Primitives: what the face's party sends to this node. Called with no routing lock
  // held; nothing is returned and no fault closes the face (it is logged and dropped).
  // send_close takes the face out of routing: it ends the face's tasks, finalizes the queries
  // and current interests pending on it, withdraws everything it declared from every region,
  // releases its mappings and interests, and leaves the tables; the declarations this produces
  // are sent once the locks are released. Routes skip the face from the start of the close,
  // and the locks are let go between batches of withdrawn resources (each batch's
  // declarations are sent then), so that routing waits for one batch at a time, never for a
  // whole large face. It blocks while the face's tasks end (a blocking
  // section): never call it from a thread that drives a current-thread runtime. A second call
  // does nothing.
  // An interest is checked, its key-expression part registered, routed north and answered by
  // the strategy of the face's region; a Final one ends it. Once the locks are released, the
  // requester is given its answer first, and only then do the interests forwarded upstream
  // leave, so that no upstream answer can overtake this node's own.
  void send_interest(message::Interest& msg) override;
  // Applies one declaration under the control mutex and the tables lock, then delivers what
  // the strategies emitted, in emission order, once both are released.
  void send_declare(message::Declare& msg) override;
  void send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) override;
  void send_request(message::Request& msg) override;
  void send_response(message::Response& msg) override;
  void send_response_final(message::ResponseFinal& msg) override;
  void send_close() override;

  // ---- The subscriber and queryable handlers of send_declare, given the control mutex's
  // value (the caller holds that mutex and no tables lock); what the strategies emit is
  // collected in `sink`.
  void declare_subscriber(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                          const message::WireExpr& expr, NodeId node_id) QUREL_REQUIRES(tables->ctrl_lock);
  void undeclare_subscriber(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                            const message::WireExpr& expr, NodeId node_id) QUREL_REQUIRES(tables->ctrl_lock);
  void declare_queryable(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                         const message::WireExpr& expr, NodeId node_id, const message::QueryableInfoType& info)
      QUREL_REQUIRES(tables->ctrl_lock);
  void undeclare_queryable(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                           const message::WireExpr& expr, NodeId node_id) QUREL_REQUIRES(tables->ctrl_lock);

  // ---- The token handlers of send_declare (same contract as the subscriber handlers). A token
  // carrying an interest id is accepted from a North face only and answers that interest.
  void declare_token(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                     std::optional<message::InterestId> interest_id, const message::WireExpr& expr, NodeId node_id)
      QUREL_REQUIRES(tables->ctrl_lock);
  void undeclare_token(InterestBook& interests, DeclarationSink& sink, message::EntityId id,
                       const message::WireExpr& expr, NodeId node_id) QUREL_REQUIRES(tables->ctrl_lock);

  // A DeclareFinal from this face: accepted from a North face only, where the North strategy
  // says which requester, if any, gets its own DeclareFinal. Same contract as the handlers
  // above.
  void declare_final(InterestBook& interests, DeclarationSink& sink, std::optional<message::InterestId> interest_id)
      QUREL_REQUIRES(tables->ctrl_lock);

  // ---- The interest handlers of send_interest, given the control mutex's value (the caller
  // holds that mutex and no tables lock). `interest` may clear the aggregate option in `msg`;
  // what the strategies emit (declarations, and the interests they forward upstream) is
  // collected in `sink`.
  // `interest_final` is given a refusing sink: no strategy emits a declaration there, and the
  // Finals forwarded upstream are collected in it.
  void interest(InterestBook& interests, message::Interest& msg, DeclarationSink& sink)
      QUREL_REQUIRES(tables->ctrl_lock);
  void interest_final(InterestBook& interests, const message::Interest& msg, DeclarationSink& sink)
      QUREL_REQUIRES(tables->ctrl_lock);

  // Routes a request from this face to the queryables the strategies of every region select;
  // a request with no destination (or an unknown scope) is answered with a final reply at once.
  void route_query(message::Request& msg);
};

class WeakFace {
 public:
  WeakFace() = default;
  WeakFace(std::weak_ptr<TablesLock> tables, std::weak_ptr<FaceState> state)
      : tables(std::move(tables)), state(std::move(state)) {}

  std::weak_ptr<TablesLock> tables;
  std::weak_ptr<FaceState> state;

  // The face while both its tables and its state live; none otherwise.
  std::optional<Face> upgrade() const;
};

}  // namespace qurel::net::routing

template <>
struct fmt::formatter<qurel::net::routing::FaceState> : qurel::net::routing::DisplayOrDebugFormatter {
  template <class FormatContext>
  auto format(const qurel::net::routing::FaceState& f, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? f.debug_string() : f.to_string());
  }
};

template <>
struct fmt::formatter<std::shared_ptr<qurel::net::routing::FaceState>>
    : qurel::net::routing::DisplayOrDebugFormatter {
  template <class FormatContext>
  auto format(const std::shared_ptr<qurel::net::routing::FaceState>& f, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? f->debug_string() : f->to_string());
  }
};

template <>
struct fmt::formatter<qurel::net::routing::Face> : qurel::net::routing::DisplayOrDebugFormatter {
  template <class FormatContext>
  auto format(const qurel::net::routing::Face& f, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? f.state->debug_string() : f.state->to_string());
  }
};
