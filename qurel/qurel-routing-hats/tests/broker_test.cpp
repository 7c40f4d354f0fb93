// The broker strategy's faces and base operations on a node whose Local region and South
// client region are served by brokers (the North region by the test strategy): sessions as
// recording faces, attached clients as scripted faces.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "broker_fixture.hpp"

namespace qurel::net::routing::hat {
namespace {

using namespace test;

TEST(BrokerHat, BaseOperations) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  auto client = attached_client(*node);
  ASSERT_TRUE(client);
  auto t = node->tables()->tables.write(kTablesLockPoisoned);
  broker::Hat& local = broker_of(*t, kLocal);
  broker::Hat& south = broker_of(*t, kSouthClient);
  const FaceState& session_face = *session.face->state;
  const FaceState& client_face = *client->state();

  for (broker::Hat* hat : {&local, &south}) {
    SCOPED_TRACE(hat->region().to_string());
    EXPECT_EQ(hat->mode(), WhatAmI::Client);
    EXPECT_EQ(hat->info(), "graph {}");
    for (NodeId node_id : {NodeId{0}, NodeId{7}}) {
      EXPECT_EQ(hat->map_routing_context(t->data, session_face, node_id), 0u);
      EXPECT_EQ(hat->map_routing_context(t->data, client_face, node_id), 0u);
      EXPECT_EQ(hat->remote_node_id_to_qid(client_face, node_id), client_face.qid);
      EXPECT_EQ(hat->remote_node_id_to_qid(session_face, node_id), node->qid());
    }
    EXPECT_EQ(hat->gateways(t->data), std::nullopt);
    EXPECT_EQ(hat->gateways_of(t->data, client_face.qid), std::nullopt);
    EXPECT_TRUE(hat->links_info().empty());
    EXPECT_EQ(hat->route_successor(node->qid(), client_face.qid), std::nullopt);
    EXPECT_TRUE(hat->route_successors().empty());
    std::optional<Remote> remote = hat->new_remote(client->state(), 5);
    ASSERT_TRUE(remote);
    ASSERT_NE(remote->as_face(), nullptr);
    EXPECT_EQ(*remote->as_face(), client->state());
  }

  // Each broker owns only the faces of its own region: the session face is Local's, the client
  // face South's; a broker of another South index of the same role owns neither.
  EXPECT_TRUE(local.owns(session_face));
  EXPECT_FALSE(local.owns(client_face));
  EXPECT_TRUE(south.owns(client_face));
  EXPECT_FALSE(south.owns(session_face));
  broker::Hat other_index(Region::south(1, WhatAmI::Client));
  EXPECT_FALSE(other_index.owns(client_face));
  EXPECT_EQ(local.owned_faces(t->data), std::vector{session.face->state});
  EXPECT_EQ(south.owned_faces(t->data), std::vector{client->state()});

  // Every face carries a broker HatFace for each broker region, the two independent.
  EXPECT_NE(&local.face_hat(session_face), &south.face_hat(session_face));
  EXPECT_EQ(local.face_hat(client_face).next_id.load(), 1u);
}

struct Versions {
  std::uint64_t region;
  std::uint64_t tables;
};

Versions versions(TestNode& node, const Region& region) {
  auto t = node.tables()->tables.read(kTablesLockPoisoned);
  return {t->data.hats.get(region)->version, t->data.routes_version};
}

TEST(BrokerHat, NewFaceBumpsTheRouteVersionsAndIsSentNothing) {
  auto node = broker_node();
  ASSERT_TRUE(node);

  const Versions before_session = versions(*node, kLocal);
  TestNode::Session session = node->session();
  const Versions after_session = versions(*node, kLocal);
  EXPECT_EQ(after_session.region, before_session.region + 1);
  EXPECT_EQ(after_session.tables, before_session.tables + 1);
  EXPECT_EQ(session.primitives->size(), 0u);

  const Versions before_client = versions(*node, kSouthClient);
  auto client = attached_client(*node);
  ASSERT_TRUE(client);
  const Versions after_client = versions(*node, kSouthClient);
  EXPECT_EQ(after_client.region, before_client.region + 1);
  EXPECT_EQ(after_client.tables, after_session.tables + 1);
  EXPECT_TRUE(client->sent().empty());
  // Another region's version is left alone.
  EXPECT_EQ(versions(*node, kLocal).region, after_session.region);

  // A stamp at the largest value stays there.
  {
    auto t = node->tables()->tables.write(kTablesLockPoisoned);
    t->data.hats.get(kLocal)->version = UINT64_MAX;
    t->data.routes_version = UINT64_MAX;
  }
  TestNode::Session second = node->session();
  const Versions saturated = versions(*node, kLocal);
  EXPECT_EQ(saturated.region, UINT64_MAX);
  EXPECT_EQ(saturated.tables, UINT64_MAX);
}

TEST(BrokerHat, NewClientFaceLogsItsSpanAndReturn) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  log::set_filter("info,qurel::net::routing::hat::broker=debug");
  log::CaptureSink capture;
  auto client = attached_client(*node);
  log::reload_filter_from_env();
  ASSERT_TRUE(client);
  bool found = false;
  for (const auto& line : capture.lines()) {
    if (line.target != "qurel::net::routing::hat::broker") continue;
    EXPECT_EQ(line.level, log::Level::debug);
    if (line.text.find("new_transport_unicast_face{self=") != std::string::npos &&
        line.text.find("return=Ok(())") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(BrokerHat, AttachedClientSpeaksThroughItsDeMux) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  auto client = attached_client(*node);
  ASSERT_TRUE(client);
  message::Declare declare{.interest_id = std::nullopt,
                           .ext_qos = message::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = message::NodeIdType{0},
                           .body = message::DeclareKeyExpr{.id = 5, .wire_expr = message::WireExpr::from_key("a/b")}};
  ASSERT_TRUE(client->inject(std::move(declare)));
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  const std::shared_ptr<Resource>* mapped = client->state()->remote_mappings.get(5);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ((*mapped)->expr(), "a/b");
  EXPECT_TRUE(client->sent().empty());
}

TEST(BrokerHat, CloseFaceEmptiesWhatThisNodeToldTheFaceAndLeavesTheRest) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  const std::shared_ptr<FaceState>& face = session.face->state;
  auto res = testing::register_resource(*node->tables(), "a/b");

  with_context(*node, face, [&](Tables& t, DispatchContext& ctx) {
    broker::Hat& local = broker_of(t, kLocal);
    broker::HatFace& hat = local.face_hat(*face);
    hat.remote_interests.emplace(
        3, RemoteInterest{res, message::InterestOptions::subscribers(), message::InterestMode::Future});
    auto next = [&] { return hat.next_id.fetch_add(1, std::memory_order_relaxed); };
    hat.local_subs.insert_simple_resource(res, next, {3});
    hat.local_subs.insert_aggregated_resource(res, next, {3});
    hat.local_qabls.insert_simple_resource(res, message::QueryableInfoType{true, 0}, next, {3});
    hat.local_tokens.emplace(res, next());
    hat.remote_subs.emplace(1, res);
    hat.remote_qabls.emplace(2, std::pair{res, message::QueryableInfoType{false, 1}});
    hat.remote_tokens.emplace(4, res);

    local.close_face(ctx);

    EXPECT_TRUE(hat.remote_interests.empty());
    EXPECT_EQ(hat.local_subs.simple_size(), 0u);
    EXPECT_EQ(hat.local_subs.aggregated_size(), 0u);
    EXPECT_EQ(hat.local_qabls.simple_size(), 0u);
    EXPECT_TRUE(hat.local_tokens.empty());
    EXPECT_EQ(hat.remote_subs.size(), 1u);
    EXPECT_EQ(hat.remote_qabls.size(), 1u);
    EXPECT_EQ(hat.remote_tokens.size(), 1u);
    EXPECT_TRUE(ctx.sink.empty());
  });
}

TEST(BrokerHat, CloseFaceOnASlotOfAnotherTypeLogsAndChangesNothing) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  const std::shared_ptr<FaceState>& face = session.face->state;
  log::CaptureSink capture;
  with_context(*node, face, [&](Tables& t, DispatchContext& ctx) {
    std::unique_ptr<hat::HatFace>* slot = face->hats.get(kLocal);
    ASSERT_NE(slot, nullptr);
    auto foreign = std::make_unique<testing::FloodFace>();
    foreign->remote_interests.emplace(1, RemoteInterest{});
    testing::FloodFace* kept = foreign.get();
    std::unique_ptr<hat::HatFace> broker_face = std::exchange(*slot, std::move(foreign));

    broker_of(t, kLocal).close_face(ctx);

    EXPECT_EQ(slot->get(), kept);
    EXPECT_EQ(kept->remote_interests.size(), 1u);
    *slot = std::move(broker_face);
  });
  bool logged = false;
  for (const auto& line : capture.lines()) {
    if (line.target == "qurel::bug" && line.level == log::Level::error &&
        line.text.find("Error downcasting face hat in close_face!") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(BrokerHatDeathTest, MissingRegionDataStopsWithItsInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto node = broker_node();
  ASSERT_TRUE(node);
  // A broker of a region the node does not have finds no strategy data in the tables.
  broker::Hat stray(Region::south(3, WhatAmI::Client));
  auto t = node->tables()->tables.write(kTablesLockPoisoned);
  // Other threads run (the node's delivery thread, the pools): fork only a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(stray.disable_all_routes(t->data), "the tables have strategy data for every broker region");
}

}  // namespace
}  // namespace qurel::net::routing::hat
