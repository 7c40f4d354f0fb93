#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include "broker/broker_ops.hpp"
#include "common/hat_span.hpp"

namespace qurel::net::routing::hat::broker {

namespace {

const log::Target& broker_target() {
  static const log::Target target{"qurel::net::routing::hat::broker"};
  return target;
}

constexpr std::string_view kNoBrokerFace = "every face has a broker HatFace in the slot of each broker region";

}  // namespace

Hat::Hat(const Region& region) : region_(region) {
  HatSpan span(broker_target(), log::Level::trace);
  if (span.on()) span.open("new", {{"region", region.to_string()}});
  span.ret("()");
}

std::vector<std::shared_ptr<FaceState>> Hat::owned_faces(const TablesData& tables) const {
  std::vector<std::shared_ptr<FaceState>> owned;
  for (const auto& [id, face] : tables.faces) {
    if (owns(*face)) owned.push_back(face);
  }
  return owned;
}

std::vector<std::shared_ptr<FaceContext>> Hat::owned_face_contexts(const Resource& res) const {
  std::vector<std::shared_ptr<FaceContext>> owned;
  for (const auto& [id, ctx] : res.face_ctxs) {
    if (owns(*ctx->face)) owned.push_back(ctx);
  }
  return owned;
}

HatFace& Hat::face_hat(FaceState& face) const { return face.hat_face<HatFace>(region_, kNoBrokerFace); }

const HatFace& Hat::face_hat(const FaceState& face) const { return face.hat_face<HatFace>(region_, kNoBrokerFace); }

QResult<void> Hat::init(TablesData&, std::shared_ptr<RuntimeHandle> runtime) {
  // Nothing of the runtime is needed: let it go at once.
  runtime.reset();
  return {};
}

std::unique_ptr<hat::HatFace> Hat::new_face() { return std::make_unique<HatFace>(); }

std::unique_ptr<hat::HatContext> Hat::new_resource() { return std::make_unique<HatContext>(); }

std::optional<Remote> Hat::new_remote(const std::shared_ptr<FaceState>& face, NodeId) { return Remote(face); }

QResult<void> Hat::new_local_face(DispatchContext& ctx, const std::shared_ptr<TablesLock>&) {
  disable_all_routes(ctx.tables);
  return {};
}

QResult<void> Hat::new_transport_unicast_face(DispatchContext& ctx, const transport::TransportUnicast&, OtherHats&) {
  HatSpan span(broker_target(), log::Level::debug);
  if (span.on()) {
    span.open("new_transport_unicast_face", {{"self", region_.to_string()}, {"src", ctx.src_face->to_string()}});
  }
  disable_all_routes(ctx.tables);
  span.ret("Ok(())");
  return {};
}

QResult<void> Hat::handle_oam(DispatchContext&, message::Oam&, OtherHats&) { return {}; }

NodeId Hat::map_routing_context(const TablesData&, const FaceState&, NodeId) const { return 0; }

std::string Hat::info() const { return "graph {}"; }

void Hat::close_face(DispatchContext& ctx) {
  std::unique_ptr<hat::HatFace>* slot = ctx.src_face->hats.get(region_);
  QUREL_ASSERT(slot != nullptr, kNoBrokerFace);
  auto* face = dynamic_cast<HatFace*>(slot->get());
  if (face == nullptr) {
    QLOG(error, kBugTarget, "Error downcasting face hat in close_face!");
    return;
  }
  face->remote_interests.clear();
  face->local_subs = {};
  face->local_qabls = {};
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

std::optional<std::vector<QurelIdProto>> Hat::gateways_of(const TablesData&, const QurelIdProto& qid) const {
  HatSpan span(broker_target(), log::Level::trace);
  if (span.on()) span.open("gateways_of", {{"self", region_.to_string()}, {"_qid", fmt::format("{}", qid)}});
  span.ret("None");
  return std::nullopt;
}

std::optional<std::vector<QurelIdProto>> Hat::gateways(const TablesData&) const {
  HatSpan span(broker_target(), log::Level::trace);
  if (span.on()) span.open("gateways", {{"self", region_.to_string()}});
  span.ret("None");
  return std::nullopt;
}

bool Hat::owns(const FaceState& face) const { return face.region == region_; }

void Hat::disable_data_routes(const std::shared_ptr<Resource>& res) { Resource::clear_data_routes(res, region_); }

void Hat::disable_query_routes(const std::shared_ptr<Resource>& res) { Resource::clear_query_routes(res, region_); }

void Hat::disable_all_routes(TablesData& tables) {
  HatTablesData* data = tables.hats.get(region_);
  QUREL_ASSERT(data != nullptr, "the tables have strategy data for every broker region");
  data->version = saturating_increment(data->version);
  tables.routes_version = saturating_increment(tables.routes_version);
}

}  // namespace qurel::net::routing::hat::broker
