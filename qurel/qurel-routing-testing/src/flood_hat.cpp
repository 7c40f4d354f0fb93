#include <qurel/net/testing/flood_hat.hpp>

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/interests.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

namespace qurel::net::testing {

namespace detail::flood_hat {

QError knob_error(const std::string& message) { return QError(message); }

// The face's context on `res`, made when missing.
routing::FaceContext& face_ctx(const std::shared_ptr<routing::Resource>& res,
                               const std::shared_ptr<routing::FaceState>& face) {
  return *res->face_ctxs.get_or_insert_with(face->id, [&] { return std::make_shared<routing::FaceContext>(face); });
}

void merge_into(std::optional<message::QueryableInfoType>& acc, const message::QueryableInfoType& next) {
  acc = acc ? routing::hat::merge_qabl_infos(*acc, next) : next;
}

// The merged information of the queryables `face` declared on `res`, or none.
std::optional<message::QueryableInfoType> face_qabl_info(const FloodFace& face,
                                                         const std::shared_ptr<routing::Resource>& res) {
  std::optional<message::QueryableInfoType> info;
  for (const auto& [id, qabl] : face.remote_qabls) {
    if (qabl.first == res) merge_into(info, qabl.second);
  }
  return info;
}

// Hands a declaration of `body` toward `face` to the context's sink.
template <class Body>
void emit(routing::DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face, Body body,
          const std::string& full_expr, std::optional<message::InterestId> interest_id = std::nullopt) {
  message::Declare declare{.interest_id = interest_id,
                           .ext_qos = message::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = {},
                           .body = std::move(body)};
  ctx.sink(face->primitives, routing::RoutingContext<message::Declare>(std::move(declare), full_expr));
}

void add_source(routing::ResourceMap<routing::hat::Sources>& sources, const std::shared_ptr<routing::Resource>& res,
                const routing::FaceState& face) {
  routing::hat::Sources& entry = sources[res];
  entry = std::move(entry).with_mode(std::span(&face.qid, 1), face.whatami);
}

// Visits every registered resource matching `expr`, with whether it covers the whole of the
// expression (its key includes the expression's).
template <class F>
void for_each_match(const routing::TablesData& tables, routing::RoutingExpr& expr, F&& visit) {
  const std::optional<keyexpr> key = expr.key_expr();
  auto one = [&](const std::shared_ptr<routing::Resource>& match) {
    if (!match) return;
    auto own = keyexpr::try_from(match->expr());
    visit(*match, key && own && own->includes(*key));
  };
  const std::shared_ptr<routing::Resource>& res = expr.resource();
  if (res && res->has_context()) {
    for (const auto& weak : res->context->matches) one(weak.lock());
  } else if (key) {
    for (const auto& weak : routing::Resource::get_matches(tables, *key)) one(weak.lock());
  }
}

// The one face of `hat`'s region holding the mark `mark` on `res`, or null when none or several do.
template <class Mark>
std::shared_ptr<routing::FaceState> sole_holder(const routing::hat::HatTrait& hat,
                                                const std::shared_ptr<routing::Resource>& res,
                                                Mark routing::FaceContext::*mark) {
  std::shared_ptr<routing::FaceState> found;
  for (auto [id, fctx] : res->face_ctxs) {
    if (!((*fctx).*mark) || !hat.owns(*fctx->face)) continue;
    if (found) return nullptr;
    found = fctx->face;
  }
  return found;
}

// Remembers the resource an id left when declared again on another key (once).
void remember_replaced(std::vector<std::shared_ptr<routing::Resource>>& replaced,
                       const std::shared_ptr<routing::Resource>& res) {
  if (std::find(replaced.begin(), replaced.end(), res) == replaced.end()) replaced.push_back(res);
}

// Adds to `gone` the resources left by re-declared ids, clearing the face's mark `mark` there.
template <class Mark>
void take_replaced(std::vector<std::shared_ptr<routing::Resource>>& replaced, const routing::FaceState& face,
                   Mark routing::FaceContext::*mark, routing::ResourceSet& gone) {
  for (std::shared_ptr<routing::Resource>& res : replaced) {
    std::shared_ptr<routing::FaceContext>* fctx = res->face_ctxs.get(face.id);
    if (fctx != nullptr) (**fctx).*mark = Mark{};
    gone.insert(std::move(res));
  }
  replaced.clear();
}

}  // namespace detail::flood_hat

namespace fh = detail::flood_hat;
using routing::DispatchContext;
using routing::Resource;
using routing::ResourceMap;
using routing::ResourceSet;

FloodHat::FloodHat(Region region, protocol::WhatAmI mode, Knobs knobs)
    : region_(region), mode_(mode), knobs_(std::move(knobs)) {}

template <class F>
void FloodHat::for_each_owned_face(const routing::TablesData& tables, F&& visit) const {
  for (const auto& [id, face] : tables.faces) {
    if (owns(*face)) visit(face);
  }
}

void mark_upstream(routing::TablesLock& tables, routing::FaceState& face) {
  auto ctrl = tables.ctrl_lock.lock(routing::kCtrlLockPoisoned);
  auto t = tables.tables.write(routing::kTablesLockPoisoned);
  std::unique_ptr<routing::hat::HatTrait>* hat = t->hats.get(face.region);
  QUREL_ASSERT(hat != nullptr, "a face's region always has a strategy");
  auto& flood = routing::hat::downcast_context<FloodHat>(hat->get(), "mark_upstream needs a FloodHat region");
  flood.face_hat(face).upstream = true;
}

FloodFace& FloodHat::face_hat(routing::FaceState& face) const {
  return face.hat_face<FloodFace>(region_, "every face has a FloodFace in a FloodHat region");
}

QResult<void> FloodHat::init(routing::TablesData&, std::shared_ptr<routing::RuntimeHandle>) {
  records_.lock()->init_calls += 1;
  if (knobs_.fail_init) return std::unexpected(fh::knob_error(*knobs_.fail_init));
  return {};
}

std::unique_ptr<routing::hat::HatFace> FloodHat::new_face() { return std::make_unique<FloodFace>(); }

std::unique_ptr<routing::hat::HatContext> FloodHat::new_resource() { return std::make_unique<FloodContext>(); }

std::optional<routing::hat::Remote> FloodHat::new_remote(const std::shared_ptr<routing::FaceState>& face, NodeId) {
  return routing::hat::Remote(face);
}

QResult<void> FloodHat::new_local_face(DispatchContext& ctx, const std::shared_ptr<routing::TablesLock>&) {
  records_.lock()->new_local_faces.push_back(ctx.src_face->id);
  disable_all_routes(ctx.tables);
  if (knobs_.emit_from_new_local_face) {
    message::Declare declare{.interest_id = std::nullopt,
                             .ext_qos = message::QoSType::declare(),
                             .ext_tstamp = std::nullopt,
                             .ext_nodeid = {},
                             .body = message::DeclareFinal{}};
    ctx.sink(ctx.src_face->primitives, routing::RoutingContext<message::Declare>(std::move(declare)));
  }
  return {};
}

QResult<void> FloodHat::new_transport_unicast_face(DispatchContext& ctx, const transport::TransportUnicast&,
                                                   routing::hat::OtherHats& others) {
  records_.lock()->new_transport_unicast_faces.push_back(ctx.src_face->id);
  disable_all_routes(ctx.tables);
  // The new face learns every subscriber and queryable known in any region.
  ResourceMap<routing::hat::SubscriberInfo> subs = remote_subscribers(ctx.tables);
  ResourceMap<message::QueryableInfoType> qabls = remote_queryables(ctx.tables);
  others.for_each([&](const Region&, routing::hat::HatTrait* other) {
    subs.merge(other->remote_subscribers(ctx.tables));
    for (auto& [res, info] : other->remote_queryables(ctx.tables)) {
      auto [entry, inserted] = qabls.emplace(res, info);
      if (!inserted) entry->second = routing::hat::merge_qabl_infos(entry->second, info);
    }
  });
  for (const auto& [res, info] : subs) tell_subscriber(ctx, ctx.src_face, res);
  for (const auto& [res, info] : qabls) tell_queryable(ctx, ctx.src_face, res, info);
  for (const auto& [face_id, interest_id] : knobs_.emit_from_new_transport_unicast_face) {
    auto dst = ctx.tables.faces.find(face_id);
    QUREL_ASSERT(dst != ctx.tables.faces.end(), "a FloodHat knob names existing faces");
    message::Declare declare{.interest_id = interest_id,
                             .ext_qos = message::QoSType::declare(),
                             .ext_tstamp = std::nullopt,
                             .ext_nodeid = {},
                             .body = message::DeclareFinal{}};
    ctx.sink(dst->second->primitives, routing::RoutingContext<message::Declare>(std::move(declare)));
  }
  if (knobs_.fail_new_transport_unicast_face) {
    return std::unexpected(fh::knob_error(*knobs_.fail_new_transport_unicast_face));
  }
  return {};
}

QResult<void> FloodHat::handle_oam(DispatchContext& ctx, message::Oam& oam, routing::hat::OtherHats&) {
  records_.lock()->oams.emplace_back(ctx.src_face->id, oam);
  if (knobs_.fail_handle_oam) return std::unexpected(fh::knob_error(*knobs_.fail_handle_oam));
  return {};
}

NodeId FloodHat::map_routing_context(const routing::TablesData&, const routing::FaceState& face, NodeId) const {
  return knobs_.map_routing_context ? knobs_.map_routing_context(face) : 0;
}

std::string FloodHat::info() const { return "graph {}"; }

void FloodHat::close_face(DispatchContext& ctx) {
  records_.lock()->closed_faces.push_back(ctx.src_face->id);
  // What the face kept here holds resources: let them go, so that unused ones are pruned.
  FloodFace& face = face_hat(*ctx.src_face);
  face.local_subs.clear();
  face.local_qabls.clear();
  face.local_tokens.clear();
  face.forwarded.clear();
  std::vector<std::shared_ptr<Resource>> interests;
  for (auto& [id, interest] : face.remote_interests) {
    if (interest.res) interests.push_back(std::move(interest.res));
  }
  face.remote_interests.clear();
  for (auto& res : interests) Resource::clean(std::exchange(res, nullptr));
}

QResult<void> FloodHat::update_from_config(routing::TablesData&, const std::shared_ptr<routing::RuntimeHandle>&) {
  return {};
}

routing::hat::LinksInfo FloodHat::links_info() const { return {}; }

std::optional<protocol::QurelIdProto> FloodHat::route_successor(const protocol::QurelIdProto&,
                                                                const protocol::QurelIdProto&) const {
  return std::nullopt;
}

std::vector<routing::hat::SuccessorEntry> FloodHat::route_successors() const { return {}; }

protocol::WhatAmI FloodHat::mode() const { return mode_; }

Region FloodHat::region() const { return region_; }

std::optional<protocol::QurelIdProto> FloodHat::remote_node_id_to_qid(const routing::FaceState& face, NodeId) const {
  return face.qid;
}

std::optional<std::vector<protocol::QurelIdProto>> FloodHat::gateways_of(const routing::TablesData&,
                                                                         const protocol::QurelIdProto&) const {
  return knobs_.gateways_of;
}

std::optional<std::vector<protocol::QurelIdProto>> FloodHat::gateways(const routing::TablesData&) const {
  return knobs_.gateways;
}

bool FloodHat::owns(const routing::FaceState& face) const { return face.region == region_; }

void FloodHat::disable_data_routes(const std::shared_ptr<Resource>& res) { Resource::clear_data_routes(res, region_); }

void FloodHat::disable_query_routes(const std::shared_ptr<Resource>& res) {
  Resource::clear_query_routes(res, region_);
}

void FloodHat::disable_all_routes(routing::TablesData& tables) {
  routing::HatTablesData* data = tables.hats.get(region_);
  QUREL_ASSERT(data != nullptr, "the tables have data for every strategy region");
  data->version = routing::saturating_increment(data->version);
  tables.routes_version = routing::saturating_increment(tables.routes_version);
}

// ---- interests

routing::hat::RouteInterestResult FloodHat::route_interest(DispatchContext& ctx, const message::Interest& msg,
                                                           const std::shared_ptr<Resource>& res,
                                                           const routing::hat::Remote& src) {
  using Result = routing::hat::RouteInterestResult;
  std::vector<std::shared_ptr<routing::FaceState>> upstream;
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    if (face != ctx.src_face && face_hat(*face).upstream) upstream.push_back(face);
  });
  if (upstream.empty()) return Result::ResolvedCurrentInterest;
  const bool current = (static_cast<unsigned>(msg.mode) & 1u) != 0;
  const bool future = static_cast<unsigned>(msg.mode) >= 2;
  std::shared_ptr<routing::hat::CurrentInterest> waiting;
  if (current) {
    waiting = std::make_shared<routing::hat::CurrentInterest>(src.clone_box(), ctx.src_face->region, msg.id, msg.mode);
  }
  auto& forwarded = face_hat(*ctx.src_face).forwarded[msg.id];
  for (const auto& up : upstream) {
    const message::InterestId id = face_hat(*up).next_id++;
    if (future) {
      routing::InterestState state{up->id, msg.options, res, false};
      if (!current) state.set_finalized();
      up->local_interests.insert_or_assign(id, std::move(state));
    }
    if (current) {
      ctx.interests.insert_or_assign(up->id, id, routing::make_pending_current_interest(*up, waiting));
      routing::CurrentInterestCleanup::spawn_interest_clean_up_task(ctx.interests, up, ctx.tables_ref, id,
                                                                    ctx.tables.interests_timeout);
    }
    forwarded.emplace_back(up, id);
    message::Interest out{.id = id,
                          .mode = msg.mode,
                          .options = msg.options,
                          .wire_expr = res ? std::optional(Resource::decl_key(res, up, ctx.sink)) : std::nullopt,
                          .ext_qos = message::QoSType::declare(),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = {}};
    routing::RoutingContext<message::Interest> routed(std::move(out), res ? res->expr() : std::string());
    ctx.sink.forward_interest(up->primitives, std::move(routed));
  }
  return current ? Result::Noop : Result::ResolvedCurrentInterest;
}

void FloodHat::route_interest_final(DispatchContext& ctx, const message::Interest& msg,
                                    const routing::hat::RemoteInterest& remote_interest) {
  FloodFace& requester = face_hat(*ctx.src_face);
  auto found = requester.forwarded.find(msg.id);
  if (found == requester.forwarded.end()) return;
  for (const auto& [weak, id] : found->second) {
    std::shared_ptr<routing::FaceState> up = weak.lock();
    if (!up) continue;
    up->local_interests.erase(id);
    message::Interest out{.id = id,
                          .mode = message::InterestMode::Final,
                          .options = remote_interest.opts,
                          .wire_expr = std::nullopt,
                          .ext_qos = message::QoSType::declare(),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = {}};
    routing::RoutingContext<message::Interest> routed(std::move(out));
    ctx.sink.forward_interest(up->primitives, std::move(routed));
  }
  requester.forwarded.erase(found);
}

std::optional<routing::hat::DeclareFinalRoute> FloodHat::route_declare_final(DispatchContext& ctx,
                                                                             message::InterestId interest_id) {
  routing::FaceState& up = *ctx.src_face;
  auto local = up.local_interests.find(interest_id);
  if (local != up.local_interests.end()) local->second.set_finalized();
  std::optional<routing::PendingCurrentInterest> entry = ctx.interests.take(up.id, interest_id);
  if (!entry) return std::nullopt;
  if (!routing::release_pending_interest(*entry)) return std::nullopt;
  const routing::hat::CurrentInterest& interest = *entry->interest;
  return routing::hat::DeclareFinalRoute{interest.src_region, interest.src.clone_box(), interest.src_interest_id};
}

routing::hat::RouteCurrentDeclareResult FloodHat::route_current_token(DispatchContext& ctx,
                                                                      message::InterestId interest_id,
                                                                      const std::shared_ptr<Resource>&) {
  const routing::FaceState& up = *ctx.src_face;
  if (const routing::PendingCurrentInterest* pending = ctx.interests.find(up.id, interest_id)) {
    return routing::hat::RouteCurrentDeclareResult::Breadcrumb{*pending->interest};
  }
  if (up.local_interests.contains(interest_id)) return routing::hat::RouteCurrentDeclareResult::NoBreadcrumb{};
  return routing::hat::RouteCurrentDeclareResult::Noop{};
}

void FloodHat::send_current_subscribers(DispatchContext& ctx, const message::Interest& msg,
                                        const std::shared_ptr<Resource>& res,
                                        const ResourceMap<routing::hat::SubscriberInfo>& others) {
  ResourceSet matching;
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    if (face == ctx.src_face) return;
    for (const auto& [id, sub] : face_hat(*face).remote_subs) {
      if (!res || Resource::matches(res, sub)) matching.insert(sub);
    }
  });
  for (const auto& [sub, info] : others) matching.insert(sub);
  for (const auto& sub : matching) tell_subscriber(ctx, ctx.src_face, sub, msg.id);
}

void FloodHat::send_current_queryables(DispatchContext& ctx, const message::Interest& msg,
                                       const std::shared_ptr<Resource>& res,
                                       const ResourceMap<message::QueryableInfoType>& others) {
  ResourceMap<message::QueryableInfoType> matching = others;
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    if (face == ctx.src_face) return;
    for (const auto& [id, qabl] : face_hat(*face).remote_qabls) {
      if (res && !Resource::matches(res, qabl.first)) continue;
      auto [entry, inserted] = matching.emplace(qabl.first, qabl.second);
      if (!inserted) entry->second = routing::hat::merge_qabl_infos(entry->second, qabl.second);
    }
  });
  for (const auto& [qabl, info] : matching) tell_queryable(ctx, ctx.src_face, qabl, info, msg.id);
}

void FloodHat::send_current_tokens(DispatchContext& ctx, const message::Interest& msg,
                                   const std::shared_ptr<Resource>& res, const ResourceSet& others) {
  ResourceSet matching = others;
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    if (face == ctx.src_face) return;
    for (const auto& [id, token] : face_hat(*face).remote_tokens) {
      if (!res || Resource::matches(res, token)) matching.insert(token);
    }
  });
  for (const auto& token : matching) tell_token(ctx, ctx.src_face, token, msg.id);
}

void FloodHat::propagate_current_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                                       const routing::hat::CurrentInterest& interest) {
  const std::shared_ptr<routing::FaceState>* requester = interest.src.as_face();
  if (requester == nullptr) return;
  tell_token(ctx, *requester, res, interest.src_interest_id);
}

void FloodHat::send_declare_final(DispatchContext& ctx, message::InterestId interest_id,
                                  const routing::hat::Remote& src) {
  const std::shared_ptr<routing::FaceState>* face = src.as_face();
  if (face == nullptr) return;
  ctx.sink((*face)->primitives, routing::RoutingContext<message::Declare>(routing::declare_final_of(interest_id)));
}

void FloodHat::register_interest(DispatchContext& ctx, const message::Interest& msg,
                                 const std::shared_ptr<Resource>& res) {
  FloodFace& face = face_hat(*ctx.src_face);
  std::shared_ptr<Resource> replaced;
  if (auto found = face.remote_interests.find(msg.id); found != face.remote_interests.end()) {
    replaced = std::move(found->second.res);
  }
  face.remote_interests.insert_or_assign(msg.id, routing::hat::RemoteInterest{res, msg.options, msg.mode});
  // An id declared again replaces the interest; the former one's resource goes when unused.
  if (replaced && replaced != res) Resource::clean(std::exchange(replaced, nullptr));
}

std::optional<routing::hat::RemoteInterest> FloodHat::unregister_interest(DispatchContext& ctx,
                                                                          const message::Interest& msg) {
  FloodFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_interests.find(msg.id);
  if (found == face.remote_interests.end()) return std::nullopt;
  routing::hat::RemoteInterest interest = std::move(found->second);
  face.remote_interests.erase(found);
  return interest;
}

routing::hat::RemoteInterestSet FloodHat::remote_interests(const routing::TablesData& tables) const {
  routing::hat::RemoteInterestSet set;
  for_each_owned_face(tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    for (const auto& [id, interest] : face_hat(*face).remote_interests) set.insert(interest);
  });
  return set;
}

// ---- publish/subscribe

void FloodHat::register_subscriber(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                                   NodeId, const routing::hat::SubscriberInfo&) {
  FloodFace& face = face_hat(*ctx.src_face);
  if (auto old = face.remote_subs.find(id); old != face.remote_subs.end() && old->second != res) {
    fh::remember_replaced(face.replaced_subs, old->second);
  }
  face.remote_subs[id] = res;
  fh::face_ctx(res, ctx.src_face).subscriber = true;
}

std::shared_ptr<Resource> FloodHat::unregister_subscriber(DispatchContext& ctx, message::EntityId id,
                                                          const std::shared_ptr<Resource>&, NodeId) {
  FloodFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_subs.find(id);
  if (found == face.remote_subs.end()) return nullptr;
  std::shared_ptr<Resource> res = std::move(found->second);
  face.remote_subs.erase(found);
  const bool still = std::any_of(face.remote_subs.begin(), face.remote_subs.end(),
                                 [&](const auto& entry) { return entry.second == res; });
  if (!still) {
    if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->subscriber = false;
  }
  return res;
}

ResourceSet FloodHat::unregister_face_subscribers(DispatchContext& ctx) {
  FloodFace& face = face_hat(*ctx.src_face);
  ResourceSet gone;
  // Sized once: growing it would hash every resource again at each step, under the lock.
  gone.reserve(face.remote_subs.size() + face.replaced_subs.size());
  for (auto& [id, res] : face.remote_subs) {
    if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->subscriber = false;
    gone.insert(std::move(res));
  }
  face.remote_subs.clear();
  fh::take_replaced(face.replaced_subs, *ctx.src_face, &routing::FaceContext::subscriber, gone);
  return gone;
}

void FloodHat::propagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                                    const std::optional<routing::hat::SubscriberInfo>&) {
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    if (face != ctx.src_face) tell_subscriber(ctx, face, res);
  });
}

void FloodHat::unpropagate_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) { untell_subscriber(ctx, face, res); });
}

void FloodHat::unpropagate_last_non_owned_subscriber(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  if (std::shared_ptr<routing::FaceState> last = fh::sole_holder(*this, res, &routing::FaceContext::subscriber)) {
    untell_subscriber(ctx, last, res);
  }
}

void FloodHat::untell_subscriber(DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                          const std::shared_ptr<Resource>& res) {
  FloodFace& flood = face_hat(*face);
  auto told = flood.local_subs.find(res);
  if (told == flood.local_subs.end()) return;
  fh::emit(ctx, face, message::UndeclareSubscriber{told->second, message::WireExpr::empty()}, res->expr());
  flood.local_subs.erase(told);
}

bool FloodHat::remote_subscribers_of(const routing::TablesData&, const std::shared_ptr<Resource>& res) const {
  for (auto [id, fctx] : res->face_ctxs) {
    if (fctx->subscriber && owns(*fctx->face)) return true;
  }
  return false;
}

ResourceMap<routing::hat::SubscriberInfo> FloodHat::remote_subscribers_matching(
    const routing::TablesData& tables, const std::shared_ptr<Resource>& res) const {
  ResourceMap<routing::hat::SubscriberInfo> found;
  for_each_owned_face(tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    for (const auto& [id, sub] : face_hat(*face).remote_subs) {
      if (!res || Resource::matches(res, sub)) found.emplace(sub, routing::hat::SubscriberInfo{});
    }
  });
  return found;
}

ResourceMap<routing::hat::Sources> FloodHat::sourced_subscribers(const routing::TablesData& tables) const {
  ResourceMap<routing::hat::Sources> sources;
  for_each_owned_face(tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    for (const auto& [id, sub] : face_hat(*face).remote_subs) fh::add_source(sources, sub, *face);
  });
  return sources;
}

ResourceMap<routing::hat::Sources> FloodHat::sourced_publishers(const routing::TablesData&) const { return {}; }

routing::SharedDataRoute FloodHat::compute_data_route(const routing::TablesData& tables, const Region&,
                                                      routing::RoutingExpr& expr, NodeId) const {
  routing::RouteBuilder<routing::Direction> route;
  fh::for_each_match(tables, expr, [&](const Resource& match, bool) {
    for (auto [id, fctx] : match.face_ctxs) {
      if (!fctx->subscriber || !owns(*fctx->face)) continue;
      route.insert(id, [&] { return routing::Direction{fctx->face, routing::best_key(expr, id), 0}; });
    }
  });
  if (const routing::HatTablesData* data = tables.hats.get(region_)) {
    for (const auto& group : data->group_faces) {
      route.insert(group->id, [&] { return routing::Direction{group, routing::best_key(expr, group->id), 0}; });
    }
  }
  return std::move(route).build();
}

// ---- queries

void FloodHat::register_queryable(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                                  NodeId, const message::QueryableInfoType& info) {
  FloodFace& face = face_hat(*ctx.src_face);
  if (auto old = face.remote_qabls.find(id); old != face.remote_qabls.end() && old->second.first != res) {
    fh::remember_replaced(face.replaced_qabls, old->second.first);
  }
  face.remote_qabls[id] = {res, info};
  fh::face_ctx(res, ctx.src_face).queryable = fh::face_qabl_info(face, res);
}

routing::hat::UnregisterEntityResult FloodHat::unregister_queryable(DispatchContext& ctx, message::EntityId id,
                                                                    const std::shared_ptr<Resource>&, NodeId) {
  FloodFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_qabls.find(id);
  if (found == face.remote_qabls.end()) return routing::hat::UnregisterEntityResult::Noop{};
  std::shared_ptr<Resource> res = std::move(found->second.first);
  face.remote_qabls.erase(found);
  if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->queryable = fh::face_qabl_info(face, res);
  if (remote_queryables_of(ctx.tables, res)) return routing::hat::UnregisterEntityResult::InfoUpdate{std::move(res)};
  return routing::hat::UnregisterEntityResult::LastUnregistered{std::move(res)};
}

ResourceSet FloodHat::unregister_face_queryables(DispatchContext& ctx) {
  FloodFace& face = face_hat(*ctx.src_face);
  ResourceSet gone;
  // Sized once: growing it would hash every resource again at each step, under the lock.
  gone.reserve(face.remote_qabls.size() + face.replaced_qabls.size());
  for (auto& [id, qabl] : face.remote_qabls) {
    if (auto* fctx = qabl.first->face_ctxs.get(ctx.src_face->id)) (*fctx)->queryable.reset();
    gone.insert(std::move(qabl.first));
  }
  face.remote_qabls.clear();
  fh::take_replaced(face.replaced_qabls, *ctx.src_face, &routing::FaceContext::queryable, gone);
  return gone;
}

void FloodHat::propagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                                   const std::optional<message::QueryableInfoType>& other_info) {
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    if (face == ctx.src_face) return;
    std::optional<message::QueryableInfoType> info = other_info;
    for (auto [id, fctx] : res->face_ctxs) {
      if (fctx->face != face && fctx->queryable && owns(*fctx->face)) fh::merge_into(info, *fctx->queryable);
    }
    if (info) tell_queryable(ctx, face, res, *info);
  });
}

void FloodHat::unpropagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) { untell_queryable(ctx, face, res); });
}

void FloodHat::unpropagate_last_non_owned_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  if (std::shared_ptr<routing::FaceState> last = fh::sole_holder(*this, res, &routing::FaceContext::queryable)) {
    untell_queryable(ctx, last, res);
  }
}

void FloodHat::untell_queryable(DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                          const std::shared_ptr<Resource>& res) {
  FloodFace& flood = face_hat(*face);
  auto told = flood.local_qabls.find(res);
  if (told == flood.local_qabls.end()) return;
  fh::emit(ctx, face, message::UndeclareQueryable{told->second.first, message::WireExpr::empty()}, res->expr());
  flood.local_qabls.erase(told);
}

std::optional<message::QueryableInfoType> FloodHat::remote_queryables_of(const routing::TablesData&,
                                                                         const std::shared_ptr<Resource>& res) const {
  std::optional<message::QueryableInfoType> info;
  for (auto [id, fctx] : res->face_ctxs) {
    if (fctx->queryable && owns(*fctx->face)) fh::merge_into(info, *fctx->queryable);
  }
  return info;
}

ResourceMap<message::QueryableInfoType> FloodHat::remote_queryables_matching(
    const routing::TablesData& tables, const std::shared_ptr<Resource>& res) const {
  ResourceMap<message::QueryableInfoType> found;
  for_each_owned_face(tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    for (const auto& [id, qabl] : face_hat(*face).remote_qabls) {
      if (res && !Resource::matches(res, qabl.first)) continue;
      auto [entry, inserted] = found.emplace(qabl.first, qabl.second);
      if (!inserted) entry->second = routing::hat::merge_qabl_infos(entry->second, qabl.second);
    }
  });
  return found;
}

ResourceMap<routing::hat::Sources> FloodHat::sourced_queryables(const routing::TablesData& tables) const {
  ResourceMap<routing::hat::Sources> sources;
  for_each_owned_face(tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    for (const auto& [id, qabl] : face_hat(*face).remote_qabls) fh::add_source(sources, qabl.first, *face);
  });
  return sources;
}

ResourceMap<routing::hat::Sources> FloodHat::sourced_queriers(const routing::TablesData&) const { return {}; }

routing::SharedQueryRoute FloodHat::compute_query_route(const routing::TablesData& tables, const Region&,
                                                        routing::RoutingExpr& expr, NodeId) const {
  routing::RouteBuilder<routing::QueryTargetQabl> route;
  fh::for_each_match(tables, expr, [&](const Resource& match, bool complete) {
    for (auto [id, fctx] : match.face_ctxs) {
      if (!fctx->queryable || !owns(*fctx->face)) continue;
      route.try_insert(id, [&] { return routing::QueryTargetQabl::create(*fctx, expr, complete, region_); });
    }
  });
  return std::move(route).build();
}

// ---- what this node tells one face

void FloodHat::tell_subscriber(DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                               const std::shared_ptr<Resource>& res,
                               std::optional<message::InterestId> interest_id) {
  FloodFace& flood = face_hat(*face);
  auto told = flood.local_subs.find(res);
  if (told != flood.local_subs.end() && !interest_id) return;
  const message::EntityId id = told != flood.local_subs.end() ? told->second : flood.next_id++;
  flood.local_subs.insert_or_assign(res, id);
  fh::emit(ctx, face, message::DeclareSubscriber{id, Resource::decl_key(res, face, ctx.sink)}, res->expr(), interest_id);
}

void FloodHat::tell_token(DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                          const std::shared_ptr<Resource>& res, std::optional<message::InterestId> interest_id) {
  FloodFace& flood = face_hat(*face);
  auto told = flood.local_tokens.find(res);
  if (told != flood.local_tokens.end() && !interest_id) return;
  const message::EntityId id = told != flood.local_tokens.end() ? told->second : flood.next_id++;
  flood.local_tokens.insert_or_assign(res, id);
  fh::emit(ctx, face, message::DeclareToken{id, Resource::decl_key(res, face, ctx.sink)}, res->expr(), interest_id);
}

void FloodHat::tell_queryable(DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                              const std::shared_ptr<Resource>& res, const message::QueryableInfoType& info,
                              std::optional<message::InterestId> interest_id) {
  FloodFace& flood = face_hat(*face);
  auto told = flood.local_qabls.find(res);
  if (told != flood.local_qabls.end() && told->second.second == info && !interest_id) return;
  const message::EntityId id = told != flood.local_qabls.end() ? told->second.first : flood.next_id++;
  flood.local_qabls.insert_or_assign(res, std::make_pair(id, info));
  fh::emit(ctx, face, message::DeclareQueryable{id, Resource::decl_key(res, face, ctx.sink), info}, res->expr(), interest_id);
}

// ---- tokens

void FloodHat::register_token(DispatchContext& ctx, message::EntityId id, const std::shared_ptr<Resource>& res,
                              NodeId) {
  FloodFace& face = face_hat(*ctx.src_face);
  if (auto old = face.remote_tokens.find(id); old != face.remote_tokens.end() && old->second != res) {
    fh::remember_replaced(face.replaced_tokens, old->second);
  }
  face.remote_tokens[id] = res;
  fh::face_ctx(res, ctx.src_face).token = true;
}

std::shared_ptr<Resource> FloodHat::unregister_token(DispatchContext& ctx, message::EntityId id,
                                                     const std::shared_ptr<Resource>&, NodeId) {
  FloodFace& face = face_hat(*ctx.src_face);
  auto found = face.remote_tokens.find(id);
  if (found == face.remote_tokens.end()) return nullptr;
  std::shared_ptr<Resource> res = std::move(found->second);
  face.remote_tokens.erase(found);
  const bool still = std::any_of(face.remote_tokens.begin(), face.remote_tokens.end(),
                                 [&](const auto& entry) { return entry.second == res; });
  if (still) return nullptr;
  if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->token = false;
  return res;
}

ResourceSet FloodHat::unregister_face_tokens(DispatchContext& ctx) {
  FloodFace& face = face_hat(*ctx.src_face);
  ResourceSet gone;
  // Sized once: growing it would hash every resource again at each step, under the lock.
  gone.reserve(face.remote_tokens.size() + face.replaced_tokens.size());
  for (auto& [id, res] : face.remote_tokens) {
    if (auto* fctx = res->face_ctxs.get(ctx.src_face->id)) (*fctx)->token = false;
    gone.insert(std::move(res));
  }
  face.remote_tokens.clear();
  fh::take_replaced(face.replaced_tokens, *ctx.src_face, &routing::FaceContext::token, gone);
  return gone;
}

void FloodHat::propagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    if (face != ctx.src_face) tell_token(ctx, face, res);
  });
}

void FloodHat::unpropagate_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  for_each_owned_face(ctx.tables, [&](const std::shared_ptr<routing::FaceState>& face) { untell_token(ctx, face, res); });
}

void FloodHat::unpropagate_last_non_owned_token(DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  if (std::shared_ptr<routing::FaceState> last = fh::sole_holder(*this, res, &routing::FaceContext::token)) {
    untell_token(ctx, last, res);
  }
}

void FloodHat::untell_token(DispatchContext& ctx, const std::shared_ptr<routing::FaceState>& face,
                          const std::shared_ptr<Resource>& res) {
  FloodFace& flood = face_hat(*face);
  auto told = flood.local_tokens.find(res);
  if (told == flood.local_tokens.end()) return;
  fh::emit(ctx, face, message::UndeclareToken{told->second, message::WireExpr::empty()}, res->expr());
  flood.local_tokens.erase(told);
}

bool FloodHat::remote_tokens_of(const routing::TablesData&, const std::shared_ptr<Resource>& res) const {
  for (auto [id, fctx] : res->face_ctxs) {
    if (fctx->token && owns(*fctx->face)) return true;
  }
  return false;
}

ResourceSet FloodHat::remote_tokens_matching(const routing::TablesData& tables,
                                             const std::shared_ptr<Resource>& res) const {
  ResourceSet found;
  for_each_owned_face(tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    for (const auto& [id, token] : face_hat(*face).remote_tokens) {
      if (!res || Resource::matches(res, token)) found.insert(token);
    }
  });
  return found;
}

ResourceMap<routing::hat::Sources> FloodHat::sourced_tokens(const routing::TablesData& tables) const {
  ResourceMap<routing::hat::Sources> sources;
  for_each_owned_face(tables, [&](const std::shared_ptr<routing::FaceState>& face) {
    for (const auto& [id, token] : face_hat(*face).remote_tokens) fh::add_source(sources, token, *face);
  });
  return sources;
}

}  // namespace qurel::net::testing
