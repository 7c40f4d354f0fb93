// Transports becoming routing faces: runtimes in one process joined over TCP loopback with
// the transport manager's own listen and open.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/runtime/transport_events.hpp>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace qurel::net::runtime::test {
namespace {

using protocol::WhatAmI;

// True once `rt` knows a token (a subscriber) on `expr` from a face other than a session.
bool known_from_peer(const Runtime& rt, std::string_view expr, bool token) {
  auto tables = rt.state()->gateway().tables()->tables.read();
  auto res = routing::Resource::get_resource_ref(tables->data.root_res, expr);
  if (!res) return false;
  for (const auto& [id, ctx] : res->face_ctxs) {
    if (!ctx->face->is_local && (token ? ctx->token : ctx->subscriber)) return true;
  }
  return false;
}

template <class T>
std::vector<T> sent_of(const testing::RecordingEPrimitives& session) {
  std::vector<T> out;
  for (const auto& sent : session.sent()) {
    if (const auto* m = std::get_if<T>(&sent)) out.push_back(*m);
  }
  return out;
}

TEST_F(RuntimeTest, AClientBelowARouterExchangesDataQueriesAndTokens) {
  const Runtime router = runtime("{mode: 'router'}");
  const Runtime client = runtime("{mode: 'client'}");
  ASSERT_TRUE(open(client, listen(router)).has_value());
  ASSERT_TRUE(eventually([&] { return transport_faces(router).size() == 1; }));
  EXPECT_EQ(transport_faces(client), (std::vector<std::pair<Region, Bound>>{{Region::north(), Bound::South}}));
  EXPECT_EQ(transport_faces(router),
            (std::vector<std::pair<Region, Bound>>{{Region::south(0, WhatAmI::Client), Bound::North}}));

  const Session at_router = session(router);
  const Session at_client = session(client);
  declare(*at_router.face, message::DeclareSubscriber{1, key("d/**")});
  declare(*at_router.face, message::DeclareQueryable{2, key("q/**"), message::QueryableInfoType{true, 0}});
  declare(*at_client.face, message::DeclareToken{3, key("t/client")});
  ASSERT_TRUE(eventually([&] { return known_from_peer(router, "t/client", true); }));

  message::Push p = put("d/x");
  at_client.face->send_push(p, protocol::Reliability::Reliable);
  ASSERT_TRUE(eventually([&] { return pushed_keys(*at_router.received).size() == 1; }));
  EXPECT_EQ(pushed_keys(*at_router.received)[0], "d/x");

  message::Request q{.id = 7,
                     .wire_expr = key("q/k"),
                     .ext_qos = message::QoSType(protocol::Priority::Data, protocol::CongestionControl::Block, false),
                     .ext_tstamp = std::nullopt,
                     .ext_nodeid = {},
                     .ext_target = message::QueryTarget::All,
                     .ext_budget = std::nullopt,
                     .ext_timeout = std::nullopt,
                     .payload = message::Query{}};
  at_client.face->send_request(q);
  ASSERT_TRUE(eventually([&] { return sent_of<message::Request>(*at_router.received).size() == 1; }));

  // The client's transport goes: the router closes its face and forgets the client's token.
  block_on_net(client.state()->manager().close());
  EXPECT_TRUE(eventually([&] { return transport_faces(router).empty(); }));
  EXPECT_TRUE(eventually([&] { return !known_from_peer(router, "t/client", true); }));
}

TEST_F(RuntimeTest, ANewTransportIsClassifiedInsideItsOperationAndTheRuntimesSpans) {
  log::set_filter("info,qurel::net::runtime=trace");
  const log::CaptureSink log;
  const Runtime router = runtime("{mode: 'router'}");
  const Runtime client = runtime("{mode: 'client'}");
  ASSERT_TRUE(open(client, listen(router)).has_value());
  // Both sides classify the new transport within the operation's span, then the node's.
  for (const Runtime& rt : {router, client}) {
    const std::string prefix = "new_unicast:rt{qid=" + rt.state()->qid_text() + "}:compute_region_of";
    EXPECT_TRUE(eventually([&] { return log.contains(prefix); })) << prefix;
  }
  log::reload_filter_from_env();
}

TEST_F(RuntimeTest, AClientKeepsOneNorthBoundTransport) {
  const Runtime first = runtime("{mode: 'router'}");
  const Runtime second = runtime("{mode: 'router'}");
  const Runtime client = runtime("{mode: 'client'}");
  const protocol::EndPoint to_first = listen(first);
  const protocol::EndPoint to_second = listen(second);
  ASSERT_TRUE(open(client, to_first).has_value());

  const QResult<transport::TransportUnicast> refused = open(client, to_second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Client runtimes only accept one north-bound transport");
  EXPECT_EQ(transport_faces(client).size(), 1u);
  // The second router had accepted the refused transport, and refuses a new one from the same
  // peer until it has let go of that one.
  ASSERT_TRUE(eventually([&] {
    return !block_on_net(second.state()->manager().get_transport_unicast(client->qid())).has_value();
  }));

  // Once the first is gone, another is accepted.
  const std::optional<transport::TransportUnicast> old =
      block_on_net(client.state()->manager().get_transport_unicast(first->qid()));
  ASSERT_TRUE(old.has_value());
  (void)block_on_net(old->close(0));
  ASSERT_TRUE(eventually([&] { return transport_faces(client).empty(); }));
  const QResult<transport::TransportUnicast> accepted = open(client, to_second);
  EXPECT_TRUE(accepted.has_value()) << accepted.error();
}

TEST_F(RuntimeTest, AClientCountsOnlyNorthBoundTransportsAndOthersNever) {
  // A client that takes clients south still keeps its one upstream.
  const Runtime router = runtime("{mode: 'router'}");
  const Runtime gateway_client = runtime("{mode: 'client', gateway: {south: [{filters: [{modes: ['client']}]}]}}");
  const Runtime leaf = runtime("{mode: 'client'}");
  ASSERT_TRUE(open(gateway_client, listen(router)).has_value());
  ASSERT_TRUE(open(leaf, listen(gateway_client)).has_value());
  ASSERT_TRUE(eventually([&] { return transport_faces(gateway_client).size() == 2; }));
  EXPECT_EQ(transport_faces(leaf), (std::vector<std::pair<Region, Bound>>{{Region::north(), Bound::South}}));

  // Peers and routers take any number of North transports.
  const Runtime peer = runtime("{mode: 'peer'}");
  const Runtime peer_a = runtime("{mode: 'peer'}");
  const Runtime peer_b = runtime("{mode: 'peer'}");
  ASSERT_TRUE(open(peer, listen(peer_a)).has_value());
  ASSERT_TRUE(open(peer, listen(peer_b)).has_value());
  EXPECT_EQ(transport_faces(peer).size(), 2u);
  const Runtime router_a = runtime("{mode: 'router'}");
  ASSERT_TRUE(open(router, listen(router_a)).has_value());
  ASSERT_TRUE(open(router, listen(runtime("{mode: 'router'}"))).has_value());
}

TEST_F(RuntimeTest, ATransportThatCannotBeDescribedOrClassifiedDoesNotBlockTheCount) {
  const Runtime router = runtime("{mode: 'router'}");
  const Runtime client = runtime("{mode: 'client'}");
  ASSERT_TRUE(open(client, listen(router)).has_value());
  const std::vector<transport::TransportUnicast> listed =
      block_on_net(client.state()->manager().get_transports_unicast());
  ASSERT_EQ(listed.size(), 1u);
  const transport::TransportPeer newcomer{.qid = protocol::QurelIdProto::rand(), .whatami = WhatAmI::Router};
  auto under = [](std::string_view json5) {
    return [config = std::make_shared<config::ExpandedConfig>(test_config(json5).expanded())](
               const transport::TransportPeer& peer, const std::optional<Bound>& bound) {
      return compute_region_of(peer, *config, bound);
    };
  };
  // Classified as the client does, the router's transport counts.
  EXPECT_EQ(north_bound_transport_peer_count(listed, newcomer, under("{mode: 'client'}")), 1u);

  // A transport gone since the listing, and one whose classification fails (a peer that takes
  // routers south), are left out with their error lines: they cannot refuse a newcomer.
  const log::CaptureSink log;
  EXPECT_EQ(north_bound_transport_peer_count({transport::TransportUnicast{}}, newcomer, under("{mode: 'client'}")), 0u);
  EXPECT_TRUE(log.contains(
      "Could not get transport peer while computing north-bound transport count. Will ignore this transport"));
  const auto takes_routers = under("{mode: 'peer', gateway: {south: [{filters: [{modes: ['router']}]}]}}");
  EXPECT_EQ(north_bound_transport_peer_count(listed, newcomer, takes_routers), 0u);
  EXPECT_TRUE(log.contains("Could not get transport peer region while computing north-bound transport count. Will "
                           "ignore this transport qid=" +
                           fmt::format("{}", router->qid())));
}

TEST_F(RuntimeTest, OtherHandlersHearOfEveryTransportEvenARefusedOne) {
  const Runtime a = runtime("{mode: 'client'}");
  const Runtime b = runtime("{mode: 'client'}");
  auto extra = std::make_shared<transport_test::RecordingEventHandler>();
  a->new_handler(extra);
  // Two automatic clients refuse each other.
  const QResult<transport::TransportUnicast> refused = open(b, listen(a));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(eventually([&] { return extra->peers().size() == 1; }));
  EXPECT_EQ(extra->peers()[0].qid, b->qid());
  EXPECT_TRUE(transport_faces(a).empty());

  // Accepted, the transport's later events reach the extra handler too.
  const Runtime router = runtime("{mode: 'router'}");
  auto at_router = std::make_shared<transport_test::RecordingEventHandler>();
  router->new_handler(at_router);
  ASSERT_TRUE(open(a, listen(router)).has_value());
  ASSERT_TRUE(eventually([&] { return at_router->last_handler() != nullptr; }));
  const std::shared_ptr<transport_test::RecordingPeerHandler> peer_events = at_router->last_handler();
  ASSERT_TRUE(eventually([&] { return peer_events->new_links().size() == 1; }));
  block_on_net(a.state()->manager().close());
  EXPECT_TRUE(peer_events->wait_closed());
  EXPECT_TRUE(eventually([&] { return transport_faces(router).empty(); }));
}

TEST_F(RuntimeTest, NoRuntimeNoTransport) {
  RuntimeTransportEventHandler handler;
  const transport::TransportPeer peer{.qid = protocol::QurelIdProto::from_str("ab").value(), .whatami = WhatAmI::Peer};
  EXPECT_EQ(handler.new_unicast(peer, transport::TransportUnicast{}).error().message(), "Runtime not yet ready!");
  EXPECT_EQ(handler.new_multicast(transport::TransportMulticast{}).error().message(), "Runtime not yet ready!");
  // A runtime that is gone is no runtime either; its handlers are not asked.
  auto extra = std::make_shared<transport_test::RecordingEventHandler>();
  {
    const Runtime gone = build(test_config("{mode: 'client'}")).value();
    gone->new_handler(extra);
    handler.set_runtime(gone.downgrade());
    block_on_net(close_inner(gone));
  }
  EXPECT_EQ(handler.new_unicast(peer, transport::TransportUnicast{}).error().message(), "Runtime not yet ready!");
  EXPECT_TRUE(extra->peers().empty());
}

TEST_F(RuntimeTest, AStrategyRefusingTheFaceRefusesTheTransport) {
  testing::FloodKnobs refusing;
  refusing.fail_new_transport_unicast_face = "no room for this face";
  const Runtime peer = runtime("{mode: 'peer'}", test_factory(refusing));
  const Runtime other = runtime("{mode: 'peer'}");
  const QResult<transport::TransportUnicast> opened = open(other, listen(peer));
  // The refusing side drops the transport: the opener sees it go.
  if (opened) {
    EXPECT_TRUE(eventually([&] { return transport_faces(other).empty(); }));
  }
  EXPECT_TRUE(transport_faces(peer).empty());
  auto tables = peer.state()->gateway().tables()->tables.read();
  for (const auto& [id, face] : tables->data.faces) EXPECT_TRUE(face->is_local);
}

TEST_F(RuntimeTest, ClosedOnAClosedRuntimeStillClosesTheFaceAndForwards) {
  const Runtime router = runtime("{mode: 'router'}");
  const Runtime client = runtime("{mode: 'client'}");
  auto extra = std::make_shared<transport_test::RecordingEventHandler>();
  router->new_handler(extra);
  ASSERT_TRUE(open(client, listen(router)).has_value());
  ASSERT_TRUE(eventually([&] { return transport_faces(router).size() == 1; }));
  const std::optional<transport::TransportUnicast> at_router =
      block_on_net(router.state()->manager().get_transport_unicast(client->qid()));
  ASSERT_TRUE(at_router.has_value());
  const auto session = std::dynamic_pointer_cast<RuntimeSession>(at_router->get_callback().value());
  ASSERT_NE(session, nullptr);
  const routing::Face face = session->demux()->face();

  block_on_net(router.state()->task_controller().terminate_all_async());
  ASSERT_TRUE(router->is_closed());
  session->closed();
  EXPECT_FALSE(router.state()->gateway().tables()->tables.read()->data.faces.contains(face.state->id));
  EXPECT_TRUE(extra->last_handler()->wait_closed());
}

}  // namespace
}  // namespace qurel::net::runtime::test
