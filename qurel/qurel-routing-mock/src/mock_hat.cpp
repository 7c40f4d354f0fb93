#include <qurel/net/testing/mock_hat.hpp>

#include <qurel/net/routing/routing_expr.hpp>

namespace qurel::net::testing {

using ::testing::_;

MockHat::MockHat(Region region, protocol::WhatAmI mode, FloodHat::Knobs knobs) : flood_(region, mode, std::move(knobs)) {
  ON_CALL(*this, init).WillByDefault([this](routing::TablesData& tables, std::shared_ptr<routing::RuntimeHandle> runtime) { return flood_.init(tables, std::move(runtime)); });
  ON_CALL(*this, new_face).WillByDefault([this]() { return flood_.new_face(); });
  ON_CALL(*this, new_resource).WillByDefault([this]() { return flood_.new_resource(); });
  ON_CALL(*this, new_remote).WillByDefault([this](const std::shared_ptr<routing::FaceState>& face, NodeId node_id) { return flood_.new_remote(face, node_id); });
  ON_CALL(*this, new_local_face).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::TablesLock>& tables_ref) { return flood_.new_local_face(ctx, tables_ref); });
  ON_CALL(*this, new_transport_unicast_face).WillByDefault([this](routing::DispatchContext& ctx, const transport::TransportUnicast& transport, routing::hat::OtherHats& others) { return flood_.new_transport_unicast_face(ctx, transport, others); });
  ON_CALL(*this, handle_oam).WillByDefault([this](routing::DispatchContext& ctx, message::Oam& oam, routing::hat::OtherHats& others) { return flood_.handle_oam(ctx, oam, others); });
  ON_CALL(*this, map_routing_context).WillByDefault([this](const routing::TablesData& tables, const routing::FaceState& face, NodeId node_id) { return flood_.map_routing_context(tables, face, node_id); });
  ON_CALL(*this, info).WillByDefault([this]() { return flood_.info(); });
  ON_CALL(*this, close_face).WillByDefault([this](routing::DispatchContext& ctx) { return flood_.close_face(ctx); });
  ON_CALL(*this, update_from_config).WillByDefault([this](routing::TablesData& tables, const std::shared_ptr<routing::RuntimeHandle>& runtime) { return flood_.update_from_config(tables, runtime); });
  ON_CALL(*this, links_info).WillByDefault([this]() { return flood_.links_info(); });
  ON_CALL(*this, route_successor).WillByDefault([this](const protocol::QurelIdProto& src, const protocol::QurelIdProto& dst) { return flood_.route_successor(src, dst); });
  ON_CALL(*this, route_successors).WillByDefault([this]() { return flood_.route_successors(); });
  ON_CALL(*this, mode).WillByDefault([this]() { return flood_.mode(); });
  ON_CALL(*this, region).WillByDefault([this]() { return flood_.region(); });
  ON_CALL(*this, remote_node_id_to_qid).WillByDefault([this](const routing::FaceState& face, NodeId node_id) { return flood_.remote_node_id_to_qid(face, node_id); });
  ON_CALL(*this, gateways_of).WillByDefault([this](const routing::TablesData& tables, const protocol::QurelIdProto& qid) { return flood_.gateways_of(tables, qid); });
  ON_CALL(*this, gateways).WillByDefault([this](const routing::TablesData& tables) { return flood_.gateways(tables); });
  ON_CALL(*this, owns).WillByDefault([this](const routing::FaceState& face) { return flood_.owns(face); });
  ON_CALL(*this, disable_data_routes).WillByDefault([this](const std::shared_ptr<routing::Resource>& res) { return flood_.disable_data_routes(res); });
  ON_CALL(*this, disable_query_routes).WillByDefault([this](const std::shared_ptr<routing::Resource>& res) { return flood_.disable_query_routes(res); });
  ON_CALL(*this, disable_all_routes).WillByDefault([this](routing::TablesData& tables) { return flood_.disable_all_routes(tables); });
  ON_CALL(*this, route_interest).WillByDefault([this](routing::DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<routing::Resource>& res, const routing::hat::Remote& src) { return flood_.route_interest(ctx, msg, res, src); });
  ON_CALL(*this, route_interest_final).WillByDefault([this](routing::DispatchContext& ctx, const message::Interest& msg, const routing::hat::RemoteInterest& remote_interest) { return flood_.route_interest_final(ctx, msg, remote_interest); });
  ON_CALL(*this, route_declare_final).WillByDefault([this](routing::DispatchContext& ctx, message::InterestId interest_id) { return flood_.route_declare_final(ctx, interest_id); });
  ON_CALL(*this, route_current_token).WillByDefault([this](routing::DispatchContext& ctx, message::InterestId interest_id, const std::shared_ptr<routing::Resource>& res) { return flood_.route_current_token(ctx, interest_id, res); });
  ON_CALL(*this, send_current_subscribers).WillByDefault([this](routing::DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<routing::Resource>& res, const routing::ResourceMap<routing::hat::SubscriberInfo>& others) { return flood_.send_current_subscribers(ctx, msg, res, others); });
  ON_CALL(*this, send_current_queryables).WillByDefault([this](routing::DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<routing::Resource>& res, const routing::ResourceMap<message::QueryableInfoType>& others) { return flood_.send_current_queryables(ctx, msg, res, others); });
  ON_CALL(*this, send_current_tokens).WillByDefault([this](routing::DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<routing::Resource>& res, const routing::ResourceSet& others) { return flood_.send_current_tokens(ctx, msg, res, others); });
  ON_CALL(*this, propagate_current_token).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res, const routing::hat::CurrentInterest& interest) { return flood_.propagate_current_token(ctx, res, interest); });
  ON_CALL(*this, send_declare_final).WillByDefault([this](routing::DispatchContext& ctx, message::InterestId interest_id, const routing::hat::Remote& src) { return flood_.send_declare_final(ctx, interest_id, src); });
  ON_CALL(*this, register_interest).WillByDefault([this](routing::DispatchContext& ctx, const message::Interest& msg, const std::shared_ptr<routing::Resource>& res) { return flood_.register_interest(ctx, msg, res); });
  ON_CALL(*this, unregister_interest).WillByDefault([this](routing::DispatchContext& ctx, const message::Interest& msg) { return flood_.unregister_interest(ctx, msg); });
  ON_CALL(*this, remote_interests).WillByDefault([this](const routing::TablesData& tables) { return flood_.remote_interests(tables); });
  ON_CALL(*this, register_subscriber).WillByDefault([this](routing::DispatchContext& ctx, message::EntityId id, const std::shared_ptr<routing::Resource>& res, NodeId node_id, const routing::hat::SubscriberInfo& info) { return flood_.register_subscriber(ctx, id, res, node_id, info); });
  ON_CALL(*this, unregister_subscriber).WillByDefault([this](routing::DispatchContext& ctx, message::EntityId id, const std::shared_ptr<routing::Resource>& res, NodeId node_id) { return flood_.unregister_subscriber(ctx, id, res, node_id); });
  ON_CALL(*this, unregister_face_subscribers).WillByDefault([this](routing::DispatchContext& ctx) { return flood_.unregister_face_subscribers(ctx); });
  ON_CALL(*this, propagate_subscriber).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res, const std::optional<routing::hat::SubscriberInfo>& other_info) { return flood_.propagate_subscriber(ctx, res, other_info); });
  ON_CALL(*this, unpropagate_subscriber).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) { return flood_.unpropagate_subscriber(ctx, res); });
  ON_CALL(*this, remote_subscribers_of).WillByDefault([this](const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) { return flood_.remote_subscribers_of(tables, res); });
  ON_CALL(*this, remote_subscribers_matching).WillByDefault([this](const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) { return flood_.remote_subscribers_matching(tables, res); });
  ON_CALL(*this, sourced_subscribers).WillByDefault([this](const routing::TablesData& tables) { return flood_.sourced_subscribers(tables); });
  ON_CALL(*this, sourced_publishers).WillByDefault([this](const routing::TablesData& tables) { return flood_.sourced_publishers(tables); });
  ON_CALL(*this, compute_data_route).WillByDefault([this](const routing::TablesData& tables, const Region& src_region, routing::RoutingExpr& expr, NodeId node_id) { return flood_.compute_data_route(tables, src_region, expr, node_id); });
  ON_CALL(*this, register_queryable).WillByDefault([this](routing::DispatchContext& ctx, message::EntityId id, const std::shared_ptr<routing::Resource>& res, NodeId node_id, const message::QueryableInfoType& info) { return flood_.register_queryable(ctx, id, res, node_id, info); });
  ON_CALL(*this, unregister_queryable).WillByDefault([this](routing::DispatchContext& ctx, message::EntityId id, const std::shared_ptr<routing::Resource>& res, NodeId node_id) { return flood_.unregister_queryable(ctx, id, res, node_id); });
  ON_CALL(*this, unregister_face_queryables).WillByDefault([this](routing::DispatchContext& ctx) { return flood_.unregister_face_queryables(ctx); });
  ON_CALL(*this, propagate_queryable).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res, const std::optional<message::QueryableInfoType>& other_info) { return flood_.propagate_queryable(ctx, res, other_info); });
  ON_CALL(*this, unpropagate_queryable).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) { return flood_.unpropagate_queryable(ctx, res); });
  ON_CALL(*this, remote_queryables_of).WillByDefault([this](const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) { return flood_.remote_queryables_of(tables, res); });
  ON_CALL(*this, remote_queryables_matching).WillByDefault([this](const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) { return flood_.remote_queryables_matching(tables, res); });
  ON_CALL(*this, sourced_queryables).WillByDefault([this](const routing::TablesData& tables) { return flood_.sourced_queryables(tables); });
  ON_CALL(*this, sourced_queriers).WillByDefault([this](const routing::TablesData& tables) { return flood_.sourced_queriers(tables); });
  ON_CALL(*this, compute_query_route).WillByDefault([this](const routing::TablesData& tables, const Region& src_region, routing::RoutingExpr& expr, NodeId node_id) { return flood_.compute_query_route(tables, src_region, expr, node_id); });
  ON_CALL(*this, register_token).WillByDefault([this](routing::DispatchContext& ctx, message::EntityId id, const std::shared_ptr<routing::Resource>& res, NodeId node_id) { return flood_.register_token(ctx, id, res, node_id); });
  ON_CALL(*this, unregister_token).WillByDefault([this](routing::DispatchContext& ctx, message::EntityId id, const std::shared_ptr<routing::Resource>& res, NodeId node_id) { return flood_.unregister_token(ctx, id, res, node_id); });
  ON_CALL(*this, unregister_face_tokens).WillByDefault([this](routing::DispatchContext& ctx) { return flood_.unregister_face_tokens(ctx); });
  ON_CALL(*this, propagate_token).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) { return flood_.propagate_token(ctx, res); });
  ON_CALL(*this, unpropagate_token).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) { return flood_.unpropagate_token(ctx, res); });
  ON_CALL(*this, remote_tokens_of).WillByDefault([this](const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) { return flood_.remote_tokens_of(tables, res); });
  ON_CALL(*this, remote_tokens_matching).WillByDefault([this](const routing::TablesData& tables, const std::shared_ptr<routing::Resource>& res) { return flood_.remote_tokens_matching(tables, res); });
  ON_CALL(*this, sourced_tokens).WillByDefault([this](const routing::TablesData& tables) { return flood_.sourced_tokens(tables); });
  ON_CALL(*this, unpropagate_last_non_owned_subscriber).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) { flood_.unpropagate_last_non_owned_subscriber(ctx, res); });
  ON_CALL(*this, remote_subscribers).WillByDefault([this](const routing::TablesData& tables) { return flood_.remote_subscribers(tables); });
  ON_CALL(*this, unpropagate_last_non_owned_queryable).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) { flood_.unpropagate_last_non_owned_queryable(ctx, res); });
  ON_CALL(*this, remote_queryables).WillByDefault([this](const routing::TablesData& tables) { return flood_.remote_queryables(tables); });
  ON_CALL(*this, unpropagate_last_non_owned_token).WillByDefault([this](routing::DispatchContext& ctx, const std::shared_ptr<routing::Resource>& res) { flood_.unpropagate_last_non_owned_token(ctx, res); });
  ON_CALL(*this, remote_tokens).WillByDefault([this](const routing::TablesData& tables) { return flood_.remote_tokens(tables); });
}

MockHat::~MockHat() = default;

std::unique_ptr<MockHat> make_nice_mock_hat(Region region, protocol::WhatAmI mode, FloodHat::Knobs knobs) {
  return std::make_unique<::testing::NiceMock<MockHat>>(region, mode, std::move(knobs));
}

}  // namespace qurel::net::testing
