// MockHat: a GoogleMock strategy over every operation of HatTrait, for tests whose subject is
// which strategy gets which call, in which order, with which arguments. By default every
// operation is delegated to an embedded FloodHat (built from the same region, mode and
// knobs); use it as NiceMock<MockHat> (make_nice_mock_hat) where unexpected calls do not matter.
// Its destructor, and so its virtual table and the code of every mocked operation, is compiled
// once, in mock_hat.cpp, and so is the NiceMock that make_nice_mock_hat builds: a test unit that
// builds a MockHat itself compiles all of them again.
// Thread safety: as GoogleMock's mocks.
#pragma once

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/flood_hat.hpp>

#include <gmock/gmock.h>

namespace qurel::net::testing {

class MockHat : public routing::hat::HatTrait {
 public:
  MockHat(Region region, protocol::WhatAmI mode, FloodHat::Knobs knobs = {});
  ~MockHat() override;

  FloodHat& flood() { return flood_; }

  MOCK_METHOD(QResult<void>, init, (routing::TablesData&, std::shared_ptr<routing::RuntimeHandle>), (override));
  MOCK_METHOD(std::unique_ptr<routing::hat::HatFace>, new_face, (), (override));
  MOCK_METHOD(std::unique_ptr<routing::hat::HatContext>, new_resource, (), (override));
  MOCK_METHOD(std::optional<routing::hat::Remote>, new_remote, (const std::shared_ptr<routing::FaceState>&, NodeId), (override));
  MOCK_METHOD(QResult<void>, new_local_face, (routing::DispatchContext&, const std::shared_ptr<routing::TablesLock>&), (override));
  MOCK_METHOD(QResult<void>, new_transport_unicast_face, (routing::DispatchContext&, const transport::TransportUnicast&, routing::hat::OtherHats&), (override));
  MOCK_METHOD(QResult<void>, handle_oam, (routing::DispatchContext&, message::Oam&, routing::hat::OtherHats&), (override));
  MOCK_METHOD(NodeId, map_routing_context, (const routing::TablesData&, const routing::FaceState&, NodeId), (const, override));
  MOCK_METHOD(std::string, info, (), (const, override));
  MOCK_METHOD(void, close_face, (routing::DispatchContext&), (override));
  MOCK_METHOD(QResult<void>, update_from_config, (routing::TablesData&, const std::shared_ptr<routing::RuntimeHandle>&), (override));
  MOCK_METHOD(routing::hat::LinksInfo, links_info, (), (const, override));
  MOCK_METHOD(std::optional<protocol::QurelIdProto>, route_successor, (const protocol::QurelIdProto&, const protocol::QurelIdProto&), (const, override));
  MOCK_METHOD(std::vector<routing::hat::SuccessorEntry>, route_successors, (), (const, override));
  MOCK_METHOD(protocol::WhatAmI, mode, (), (const, override));
  MOCK_METHOD(Region, region, (), (const, override));
  MOCK_METHOD(std::optional<protocol::QurelIdProto>, remote_node_id_to_qid, (const routing::FaceState&, NodeId), (const, override));
  MOCK_METHOD(std::optional<std::vector<protocol::QurelIdProto>>, gateways_of, (const routing::TablesData&, const protocol::QurelIdProto&), (const, override));
  MOCK_METHOD(std::optional<std::vector<protocol::QurelIdProto>>, gateways, (const routing::TablesData&), (const, override));
  MOCK_METHOD(bool, owns, (const routing::FaceState&), (const, override));
  MOCK_METHOD(void, disable_data_routes, (const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(void, disable_query_routes, (const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(void, disable_all_routes, (routing::TablesData&), (override));
  MOCK_METHOD(routing::hat::RouteInterestResult, route_interest, (routing::DispatchContext&, const message::Interest&, const std::shared_ptr<routing::Resource>&, const routing::hat::Remote&), (override));
  MOCK_METHOD(void, route_interest_final, (routing::DispatchContext&, const message::Interest&, const routing::hat::RemoteInterest&), (override));
  MOCK_METHOD(std::optional<routing::hat::DeclareFinalRoute>, route_declare_final, (routing::DispatchContext&, message::InterestId), (override));
  MOCK_METHOD(routing::hat::RouteCurrentDeclareResult, route_current_token, (routing::DispatchContext&, message::InterestId, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(void, send_current_subscribers, (routing::DispatchContext&, const message::Interest&, const std::shared_ptr<routing::Resource>&, const routing::ResourceMap<routing::hat::SubscriberInfo>&), (override));
  MOCK_METHOD(void, send_current_queryables, (routing::DispatchContext&, const message::Interest&, const std::shared_ptr<routing::Resource>&, const routing::ResourceMap<message::QueryableInfoType>&), (override));
  MOCK_METHOD(void, send_current_tokens, (routing::DispatchContext&, const message::Interest&, const std::shared_ptr<routing::Resource>&, const routing::ResourceSet&), (override));
  MOCK_METHOD(void, propagate_current_token, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&, const routing::hat::CurrentInterest&), (override));
  MOCK_METHOD(void, send_declare_final, (routing::DispatchContext&, message::InterestId, const routing::hat::Remote&), (override));
  MOCK_METHOD(void, register_interest, (routing::DispatchContext&, const message::Interest&, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(std::optional<routing::hat::RemoteInterest>, unregister_interest, (routing::DispatchContext&, const message::Interest&), (override));
  MOCK_METHOD(routing::hat::RemoteInterestSet, remote_interests, (const routing::TablesData&), (const, override));
  MOCK_METHOD(void, register_subscriber, (routing::DispatchContext&, message::EntityId, const std::shared_ptr<routing::Resource>&, NodeId, const routing::hat::SubscriberInfo&), (override));
  MOCK_METHOD(std::shared_ptr<routing::Resource>, unregister_subscriber, (routing::DispatchContext&, message::EntityId, const std::shared_ptr<routing::Resource>&, NodeId), (override));
  MOCK_METHOD(routing::ResourceSet, unregister_face_subscribers, (routing::DispatchContext&), (override));
  MOCK_METHOD(void, propagate_subscriber, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&, const std::optional<routing::hat::SubscriberInfo>&), (override));
  MOCK_METHOD(void, unpropagate_subscriber, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(bool, remote_subscribers_of, (const routing::TablesData&, const std::shared_ptr<routing::Resource>&), (const, override));
  MOCK_METHOD(routing::ResourceMap<routing::hat::SubscriberInfo>, remote_subscribers_matching, (const routing::TablesData&, const std::shared_ptr<routing::Resource>&), (const, override));
  MOCK_METHOD(routing::ResourceMap<routing::hat::Sources>, sourced_subscribers, (const routing::TablesData&), (const, override));
  MOCK_METHOD(routing::ResourceMap<routing::hat::Sources>, sourced_publishers, (const routing::TablesData&), (const, override));
  MOCK_METHOD(routing::SharedDataRoute, compute_data_route, (const routing::TablesData&, const Region&, routing::RoutingExpr&, NodeId), (const, override));
  MOCK_METHOD(void, register_queryable, (routing::DispatchContext&, message::EntityId, const std::shared_ptr<routing::Resource>&, NodeId, const message::QueryableInfoType&), (override));
  MOCK_METHOD(routing::hat::UnregisterEntityResult, unregister_queryable, (routing::DispatchContext&, message::EntityId, const std::shared_ptr<routing::Resource>&, NodeId), (override));
  MOCK_METHOD(routing::ResourceSet, unregister_face_queryables, (routing::DispatchContext&), (override));
  MOCK_METHOD(void, propagate_queryable, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&, const std::optional<message::QueryableInfoType>&), (override));
  MOCK_METHOD(void, unpropagate_queryable, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(std::optional<message::QueryableInfoType>, remote_queryables_of, (const routing::TablesData&, const std::shared_ptr<routing::Resource>&), (const, override));
  MOCK_METHOD(routing::ResourceMap<message::QueryableInfoType>, remote_queryables_matching, (const routing::TablesData&, const std::shared_ptr<routing::Resource>&), (const, override));
  MOCK_METHOD(routing::ResourceMap<routing::hat::Sources>, sourced_queryables, (const routing::TablesData&), (const, override));
  MOCK_METHOD(routing::ResourceMap<routing::hat::Sources>, sourced_queriers, (const routing::TablesData&), (const, override));
  MOCK_METHOD(routing::SharedQueryRoute, compute_query_route, (const routing::TablesData&, const Region&, routing::RoutingExpr&, NodeId), (const, override));
  MOCK_METHOD(void, register_token, (routing::DispatchContext&, message::EntityId, const std::shared_ptr<routing::Resource>&, NodeId), (override));
  MOCK_METHOD(std::shared_ptr<routing::Resource>, unregister_token, (routing::DispatchContext&, message::EntityId, const std::shared_ptr<routing::Resource>&, NodeId), (override));
  MOCK_METHOD(routing::ResourceSet, unregister_face_tokens, (routing::DispatchContext&), (override));
  MOCK_METHOD(void, propagate_token, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(void, unpropagate_token, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(bool, remote_tokens_of, (const routing::TablesData&, const std::shared_ptr<routing::Resource>&), (const, override));
  MOCK_METHOD(routing::ResourceSet, remote_tokens_matching, (const routing::TablesData&, const std::shared_ptr<routing::Resource>&), (const, override));
  MOCK_METHOD(routing::ResourceMap<routing::hat::Sources>, sourced_tokens, (const routing::TablesData&), (const, override));
  MOCK_METHOD(void, unpropagate_last_non_owned_subscriber, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(routing::ResourceMap<routing::hat::SubscriberInfo>, remote_subscribers, (const routing::TablesData&), (const, override));
  MOCK_METHOD(void, unpropagate_last_non_owned_queryable, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(routing::ResourceMap<message::QueryableInfoType>, remote_queryables, (const routing::TablesData&), (const, override));
  MOCK_METHOD(void, unpropagate_last_non_owned_token, (routing::DispatchContext&, const std::shared_ptr<routing::Resource>&), (override));
  MOCK_METHOD(routing::ResourceSet, remote_tokens, (const routing::TablesData&), (const, override));

 private:
  FloodHat flood_;
};

// A NiceMock<MockHat> (unexpected calls are allowed and not reported).
std::unique_ptr<MockHat> make_nice_mock_hat(Region region, protocol::WhatAmI mode, FloodHat::Knobs knobs = {});

}  // namespace qurel::net::testing
