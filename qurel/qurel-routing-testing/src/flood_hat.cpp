#include <qurel/net/testing/flood_hat.hpp>

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

namespace qurel::net::testing {

namespace detail::flood_hat {

// The operations FloodHat does not have yet stop the test that reaches them.
[[noreturn]] void missing(std::string_view operation) {
  QUREL_ASSERT(false, operation);
  __builtin_unreachable();
}

QError knob_error(const std::string& message) { return QError(message); }

}  // namespace detail::flood_hat

namespace fh = detail::flood_hat;
using routing::DispatchContext;
using routing::Resource;
using routing::ResourceMap;
using routing::ResourceSet;

FloodHat::FloodHat(Region region, protocol::WhatAmI mode, Knobs knobs)
    : region_(region), mode_(mode), knobs_(std::move(knobs)) {}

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
                                                   routing::hat::OtherHats&) {
  records_.lock()->new_transport_unicast_faces.push_back(ctx.src_face->id);
  disable_all_routes(ctx.tables);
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

void FloodHat::close_face(DispatchContext& ctx) { records_.lock()->closed_faces.push_back(ctx.src_face->id); }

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

// ---- Not part of FloodHat yet.

routing::hat::RouteInterestResult FloodHat::route_interest(DispatchContext&, const message::Interest&,
                                                           const std::shared_ptr<Resource>&,
                                                           const routing::hat::Remote&) {
  fh::missing("FloodHat has no route_interest yet");
}
void FloodHat::route_interest_final(DispatchContext&, const message::Interest&, const routing::hat::RemoteInterest&) {
  fh::missing("FloodHat has no route_interest_final yet");
}
std::optional<routing::hat::DeclareFinalRoute> FloodHat::route_declare_final(DispatchContext&, message::InterestId) {
  fh::missing("FloodHat has no route_declare_final yet");
}
routing::hat::RouteCurrentDeclareResult FloodHat::route_current_token(DispatchContext&, message::InterestId,
                                                                      const std::shared_ptr<Resource>&) {
  fh::missing("FloodHat has no route_current_token yet");
}
void FloodHat::send_current_subscribers(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                        const ResourceMap<routing::hat::SubscriberInfo>&) {
  fh::missing("FloodHat has no send_current_subscribers yet");
}
void FloodHat::send_current_queryables(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                       const ResourceMap<message::QueryableInfoType>&) {
  fh::missing("FloodHat has no send_current_queryables yet");
}
void FloodHat::send_current_tokens(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                   const ResourceSet&) {
  fh::missing("FloodHat has no send_current_tokens yet");
}
void FloodHat::propagate_current_token(DispatchContext&, const std::shared_ptr<Resource>&,
                                       const routing::hat::CurrentInterest&) {
  fh::missing("FloodHat has no propagate_current_token yet");
}
void FloodHat::send_declare_final(DispatchContext&, message::InterestId, const routing::hat::Remote&) {
  fh::missing("FloodHat has no send_declare_final yet");
}
void FloodHat::register_interest(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&) {
  fh::missing("FloodHat has no register_interest yet");
}
std::optional<routing::hat::RemoteInterest> FloodHat::unregister_interest(DispatchContext&, const message::Interest&) {
  fh::missing("FloodHat has no unregister_interest yet");
}
routing::hat::RemoteInterestSet FloodHat::remote_interests(const routing::TablesData&) const { return {}; }

void FloodHat::register_subscriber(DispatchContext&, message::EntityId, const std::shared_ptr<Resource>&, NodeId,
                                   const routing::hat::SubscriberInfo&) {
  fh::missing("FloodHat has no register_subscriber yet");
}
std::shared_ptr<Resource> FloodHat::unregister_subscriber(DispatchContext&, message::EntityId,
                                                          const std::shared_ptr<Resource>&, NodeId) {
  fh::missing("FloodHat has no unregister_subscriber yet");
}
ResourceSet FloodHat::unregister_face_subscribers(DispatchContext&) { return {}; }
void FloodHat::propagate_subscriber(DispatchContext&, const std::shared_ptr<Resource>&,
                                    const std::optional<routing::hat::SubscriberInfo>&) {
  fh::missing("FloodHat has no propagate_subscriber yet");
}
void FloodHat::unpropagate_subscriber(DispatchContext&, const std::shared_ptr<Resource>&) {
  fh::missing("FloodHat has no unpropagate_subscriber yet");
}
bool FloodHat::remote_subscribers_of(const routing::TablesData&, const std::shared_ptr<Resource>&) const {
  return false;
}
ResourceMap<routing::hat::SubscriberInfo> FloodHat::remote_subscribers_matching(const routing::TablesData&,
                                                                                const std::shared_ptr<Resource>&) const {
  return {};
}
ResourceMap<routing::hat::Sources> FloodHat::sourced_subscribers(const routing::TablesData&) const { return {}; }
ResourceMap<routing::hat::Sources> FloodHat::sourced_publishers(const routing::TablesData&) const { return {}; }
routing::SharedDataRoute FloodHat::compute_data_route(const routing::TablesData&, const Region&, routing::RoutingExpr&,
                                                      NodeId) const {
  return std::make_shared<const routing::DataRoute>();
}

void FloodHat::register_queryable(DispatchContext&, message::EntityId, const std::shared_ptr<Resource>&, NodeId,
                                  const message::QueryableInfoType&) {
  fh::missing("FloodHat has no register_queryable yet");
}
routing::hat::UnregisterEntityResult FloodHat::unregister_queryable(DispatchContext&, message::EntityId,
                                                                    const std::shared_ptr<Resource>&, NodeId) {
  fh::missing("FloodHat has no unregister_queryable yet");
}
ResourceSet FloodHat::unregister_face_queryables(DispatchContext&) { return {}; }
void FloodHat::propagate_queryable(DispatchContext&, const std::shared_ptr<Resource>&,
                                   const std::optional<message::QueryableInfoType>&) {
  fh::missing("FloodHat has no propagate_queryable yet");
}
void FloodHat::unpropagate_queryable(DispatchContext&, const std::shared_ptr<Resource>&) {
  fh::missing("FloodHat has no unpropagate_queryable yet");
}
std::optional<message::QueryableInfoType> FloodHat::remote_queryables_of(const routing::TablesData&,
                                                                         const std::shared_ptr<Resource>&) const {
  return std::nullopt;
}
ResourceMap<message::QueryableInfoType> FloodHat::remote_queryables_matching(const routing::TablesData&,
                                                                             const std::shared_ptr<Resource>&) const {
  return {};
}
ResourceMap<routing::hat::Sources> FloodHat::sourced_queryables(const routing::TablesData&) const { return {}; }
ResourceMap<routing::hat::Sources> FloodHat::sourced_queriers(const routing::TablesData&) const { return {}; }
routing::SharedQueryRoute FloodHat::compute_query_route(const routing::TablesData&, const Region&,
                                                        routing::RoutingExpr&, NodeId) const {
  return std::make_shared<const routing::QueryRoute>();
}

void FloodHat::register_token(DispatchContext&, message::EntityId, const std::shared_ptr<Resource>&, NodeId) {
  fh::missing("FloodHat has no register_token yet");
}
std::shared_ptr<Resource> FloodHat::unregister_token(DispatchContext&, message::EntityId,
                                                     const std::shared_ptr<Resource>&, NodeId) {
  fh::missing("FloodHat has no unregister_token yet");
}
ResourceSet FloodHat::unregister_face_tokens(DispatchContext&) { return {}; }
void FloodHat::propagate_token(DispatchContext&, const std::shared_ptr<Resource>&) {
  fh::missing("FloodHat has no propagate_token yet");
}
void FloodHat::unpropagate_token(DispatchContext&, const std::shared_ptr<Resource>&) {
  fh::missing("FloodHat has no unpropagate_token yet");
}
bool FloodHat::remote_tokens_of(const routing::TablesData&, const std::shared_ptr<Resource>&) const { return false; }
ResourceSet FloodHat::remote_tokens_matching(const routing::TablesData&, const std::shared_ptr<Resource>&) const {
  return {};
}
ResourceMap<routing::hat::Sources> FloodHat::sourced_tokens(const routing::TablesData&) const { return {}; }

}  // namespace qurel::net::testing
