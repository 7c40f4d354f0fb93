#include <qurel/log/log.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/client_parts.hpp"
#include "common/hat_span.hpp"
#include "common/replaced_declarations.hpp"

namespace qurel::net::routing::hat::client {

namespace {

const log::Target& client_base_target() {
  static const log::Target target{"qurel::net::routing::hat::client"};
  return target;
}

constexpr std::string_view kNoClientFace = "every face has a client HatFace in the slot of the client region";

}  // namespace

void emit_upstream(DispatchContext& ctx, const std::shared_ptr<FaceState>& face, const std::shared_ptr<Resource>& res,
                   message::DeclareBody body) {
  message::Declare declare{.interest_id = std::nullopt,
                           .ext_qos = message::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = {},
                           .body = std::move(body)};
  ctx.sink(face->primitives, RoutingContext<message::Declare>(std::move(declare), res->expr()));
}

FaceContext& face_context(const std::shared_ptr<Resource>& res, const std::shared_ptr<FaceState>& face) {
  return *res->face_ctxs.get_or_insert_with(face->id, [&] { return std::make_shared<FaceContext>(face); });
}

FaceContext* find_face_context(const Resource& res, FaceId face) {
  const std::shared_ptr<FaceContext>* found = res.face_ctxs.get(face);
  return found == nullptr ? nullptr : found->get();
}

std::vector<std::shared_ptr<Resource>> routed_matches(const TablesData& tables, RoutingExpr& expr, keyexpr key) {
  const std::shared_ptr<Resource>& named = expr.resource();
  std::vector<std::shared_ptr<Resource>> matches;
  auto keep = [&](const std::vector<std::weak_ptr<Resource>>& weak) {
    matches.reserve(weak.size());
    for (const auto& match : weak) {
      std::shared_ptr<Resource> live = match.lock();
      QUREL_ASSERT(live != nullptr, "a match of a routed resource outlives the route computation");
      matches.push_back(std::move(live));
    }
  };
  if (named && named->has_context()) {
    keep(named->context->matches);
  } else {
    keep(Resource::get_matches(tables, key));
  }
  return matches;
}

void declare_upstream_once(DispatchContext& ctx, const std::shared_ptr<FaceState>& up,
                           ResourceMap<std::uint32_t>& declared, const std::shared_ptr<Resource>& res,
                           const log::Target& target,
                           message::DeclareBody (*make)(std::uint32_t id, message::WireExpr key)) {
  if (declared.contains(res)) return;
  const std::uint32_t id = up->hat_face<HatFace>(up->region, kNoClientFace).take_id();
  declared.emplace(res, id);
  message::WireExpr key = Resource::decl_key(res, up, ctx.sink);
  if (target.enabled(log::Level::debug)) target.write(log::Level::debug, fmt::format("dst={}", up->to_string()));
  emit_upstream(ctx, up, res, make(id, std::move(key)));
}

void undeclare_upstream(DispatchContext& ctx, const std::shared_ptr<FaceState>& up,
                        ResourceMap<std::uint32_t>& declared, const std::shared_ptr<Resource>& res,
                        const log::Target& target, message::DeclareBody (*make)(std::uint32_t id)) {
  auto entry = declared.extract(res);
  if (!entry) return;
  if (target.enabled(log::Level::debug)) target.write(log::Level::debug, fmt::format("dst={}", up->to_string()));
  emit_upstream(ctx, up, res, make(entry.mapped()));
}

message::DeclareBody declare_subscriber_body(std::uint32_t id, message::WireExpr key) {
  return message::DeclareSubscriber{id, std::move(key)};
}

message::DeclareBody declare_token_body(std::uint32_t id, message::WireExpr key) {
  return message::DeclareToken{id, std::move(key)};
}

RemovedEntity remove_entity(std::map<message::EntityId, std::shared_ptr<Resource>>& entries, message::EntityId id) {
  auto found = entries.find(id);
  if (found == entries.end()) return {};
  RemovedEntity removed{std::move(found->second)};
  entries.erase(found);
  removed.duplicate =
      std::ranges::any_of(entries, [&](const auto& other) { return ResourceKeyEqual{}(other.second, removed.res); });
  return removed;
}

void file_entity(std::map<message::EntityId, std::shared_ptr<Resource>>& entries, ResourceSet& replaced,
                 message::EntityId id, const std::shared_ptr<Resource>& res) {
  file_declaration(
      entries, replaced, id, res, [](const auto& entry) -> const auto& { return entry; });
}

ResourceSet drain_entities(std::map<message::EntityId, std::shared_ptr<Resource>>& entries, ResourceSet& replaced,
                           FaceId face, bool FaceContext::*mark) {
  ResourceSet drained;
  for (auto& [id, res] : std::exchange(entries, {})) {
    if (FaceContext* fctx = find_face_context(*res, face)) fctx->*mark = false;
    drained.insert(std::move(res));
  }
  drain_replaced(replaced, drained, [&](const std::shared_ptr<Resource>& res) {
    if (FaceContext* fctx = find_face_context(*res, face)) fctx->*mark = false;
  });
  return drained;
}

void add_face_source(ResourceMap<Sources>& sources, const std::shared_ptr<Resource>& res, const FaceState& face) {
  Sources& entry = sources[res];
  entry = std::move(entry).with_mode(std::span(&face.qid, 1), face.whatami);
}

Hat::Hat(const Region& region) : region_(region) {
  HatSpan span(client_base_target(), log::Level::trace);
  if (span.on()) span.open("new", {{"region", region.to_string()}});
  span.ret("()");
}

std::shared_ptr<FaceState> Hat::upstream_face(const TablesData& tables) const {
  for (const auto& [id, face] : tables.faces) {
    if (owns(*face)) return face;
  }
  return nullptr;
}

HatFace& Hat::face_hat(FaceState& face) const { return face.hat_face<HatFace>(region_, kNoClientFace); }

const HatFace& Hat::face_hat(const FaceState& face) const { return face.hat_face<HatFace>(region_, kNoClientFace); }

QResult<void> Hat::init(TablesData&, std::shared_ptr<RuntimeHandle> runtime) {
  // Nothing of the runtime is needed: let it go at once.
  runtime.reset();
  return {};
}

std::unique_ptr<hat::HatFace> Hat::new_face() { return std::make_unique<HatFace>(); }

std::unique_ptr<hat::HatContext> Hat::new_resource() { return std::make_unique<HatContext>(); }

std::optional<Remote> Hat::new_remote(const std::shared_ptr<FaceState>& face, NodeId) { return Remote(face); }

QResult<void> Hat::new_local_face(DispatchContext&, const std::shared_ptr<TablesLock>&) {
  return std::unexpected(QError("Local sessions should not be bound to client hats"));
}

QResult<void> Hat::new_transport_unicast_face(DispatchContext& ctx, const transport::TransportUnicast&,
                                              OtherHats& others) {
  HatSpan span(client_base_target(), log::Level::debug);
  if (span.on()) {
    span.open("new_transport_unicast_face", {{"self", region_.to_string()}, {"src", ctx.src_face->to_string()}});
  }
  // Ids are taken in this order from the face's one counter.
  repropagate_interests(ctx, others);
  repropagate_subscribers(ctx, others);
  repropagate_queryables(ctx, others);
  repropagate_tokens(ctx, others);
  span.ret("Ok(())");
  return {};
}

void Hat::repropagate_interests(DispatchContext& ctx, OtherHats& others) {
  HatSpan span(client_base_target(), log::Level::debug);
  span.open("repropagate_interests", {});
  const std::shared_ptr<FaceState>& face = ctx.src_face;
  HatFace& hat = face_hat(*face);
  others.for_each([&](const Region&, HatTrait* other) {
    if (other == nullptr) return;
    for (const RemoteInterest& interest : other->remote_interests(ctx.tables)) {
      const message::InterestId id = hat.take_id();
      face->local_interests.insert_or_assign(id, InterestState{face->id, interest.opts, interest.res, false});
      message::Interest out{
          .id = id,
          .mode = message::InterestMode::CurrentFuture,
          .options = interest.opts,
          .wire_expr = interest.res ? std::optional(Resource::decl_key(interest.res, face, ctx.sink)) : std::nullopt,
          .ext_qos = message::QoSType::declare(),
          .ext_tstamp = std::nullopt,
          .ext_nodeid = {}};
      RoutingContext<message::Interest> routed(std::move(out), interest.res ? interest.res->expr() : std::string());
      ctx.sink.forward_interest(face->primitives, std::move(routed));
    }
  });
  span.ret("()");
}

void Hat::repropagate_subscribers(DispatchContext& ctx, OtherHats& others) {
  HatSpan span(client_base_target(), log::Level::debug);
  span.open("repropagate_subscribers", {});
  const std::shared_ptr<FaceState>& face = ctx.src_face;
  HatFace& hat = face_hat(*face);
  others.for_each([&](const Region&, HatTrait* other) {
    if (other == nullptr) return;
    for (const auto& [res, info] : other->remote_subscribers(ctx.tables)) {
      declare_upstream_once(ctx, face, hat.local_subs, res, client_base_target(), declare_subscriber_body);
    }
  });
  span.ret("()");
}

void Hat::repropagate_queryables(DispatchContext& ctx, OtherHats& others) {
  HatSpan span(client_base_target(), log::Level::debug);
  span.open("repropagate_queryables", {});
  const std::shared_ptr<FaceState>& face = ctx.src_face;
  HatFace& hat = face_hat(*face);
  ResourceMap<message::QueryableInfoType> merged;
  // Resources in first-seen order, so that ids follow the strategies' order.
  std::vector<std::shared_ptr<Resource>> order;
  others.for_each([&](const Region&, HatTrait* other) {
    if (other == nullptr) return;
    for (const auto& [res, info] : other->remote_queryables(ctx.tables)) {
      auto [entry, inserted] = merged.emplace(res, info);
      if (inserted) {
        order.push_back(res);
      } else {
        entry->second = merge_qabl_infos(entry->second, info);
      }
    }
  });
  for (const std::shared_ptr<Resource>& res : order) {
    if (hat.local_qabls.contains(res)) continue;
    const message::QueryableInfoType info = merged.find(res)->second;
    const std::uint32_t id = hat.take_id();
    hat.local_qabls.emplace(res, std::pair{id, info});
    message::WireExpr key = Resource::decl_key(res, face, ctx.sink);
    QLOG(debug, "qurel::net::routing::hat::client", "dst={}", face->to_string());
    emit_upstream(ctx, face, res, message::DeclareQueryable{id, std::move(key), info});
  }
  span.ret("()");
}

void Hat::repropagate_tokens(DispatchContext& ctx, OtherHats& others) {
  HatSpan span(client_base_target(), log::Level::debug);
  span.open("repropagate_tokens", {});
  const std::shared_ptr<FaceState>& face = ctx.src_face;
  HatFace& hat = face_hat(*face);
  others.for_each([&](const Region&, HatTrait* other) {
    if (other == nullptr) return;
    for (const std::shared_ptr<Resource>& res : other->remote_tokens(ctx.tables)) {
      declare_upstream_once(ctx, face, hat.local_tokens, res, client_base_target(), declare_token_body);
    }
  });
  span.ret("()");
}

QResult<void> Hat::handle_oam(DispatchContext&, message::Oam&, OtherHats&) { return {}; }

NodeId Hat::map_routing_context(const TablesData&, const FaceState&, NodeId) const { return 0; }

std::string Hat::info() const { return "graph {}"; }

void Hat::close_face(DispatchContext& ctx) {
  std::unique_ptr<hat::HatFace>* slot = ctx.src_face->hats.get(region_);
  QUREL_ASSERT(slot != nullptr && *slot != nullptr, kNoClientFace);
  auto* face = dynamic_cast<HatFace*>(slot->get());
  if (face == nullptr) {
    QLOG(error, kBugTarget, "Error downcasting face hat in close_face!");
    return;
  }
  face->remote_interests.clear();
  face->local_subs.clear();
  face->local_qabls.clear();
  face->local_tokens.clear();
}

QResult<void> Hat::update_from_config(TablesData&, const std::shared_ptr<RuntimeHandle>&) { return {}; }

LinksInfo Hat::links_info() const { return {}; }

std::optional<QurelIdProto> Hat::route_successor(const QurelIdProto&, const QurelIdProto&) const {
  return std::nullopt;
}

std::vector<SuccessorEntry> Hat::route_successors() const { return {}; }

WhatAmI Hat::mode() const { return WhatAmI::Client; }

Region Hat::region() const { return region_; }

std::optional<QurelIdProto> Hat::remote_node_id_to_qid(const FaceState& face, NodeId) const { return face.qid; }

std::optional<std::vector<QurelIdProto>> Hat::gateways_of(const TablesData&, const QurelIdProto&) const {
  // The core asks only strategies that serve regions with gateways.
  QLOG(error, kBugTarget, "Unreachable");
  return std::nullopt;
}

std::optional<std::vector<QurelIdProto>> Hat::gateways(const TablesData&) const {
  QLOG(error, kBugTarget, "Unreachable");
  return std::nullopt;
}

bool Hat::owns(const FaceState& face) const { return face.region == region_; }

void Hat::disable_data_routes(const std::shared_ptr<Resource>& res) { Resource::clear_data_routes(res, region_); }

void Hat::disable_query_routes(const std::shared_ptr<Resource>& res) { Resource::clear_query_routes(res, region_); }

void Hat::disable_all_routes(TablesData& tables) {
  HatTablesData* data = tables.hats.get(region_);
  QUREL_ASSERT(data != nullptr, "the tables have strategy data for the client region");
  data->version = saturating_increment(data->version);
  tables.routes_version = saturating_increment(tables.routes_version);
}

}  // namespace qurel::net::routing::hat::client
