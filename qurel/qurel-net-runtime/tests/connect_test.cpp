// Connecting to the configured endpoints (single link, one connector per endpoint), the
// start-up entries of the background connectors, and reconnection after a loss.
#include <qurel/links/link.hpp>
#include <qurel/net/runtime/transport_events.hpp>
#include <qurel/transport/transport_errors.hpp>

#include <gtest/gtest.h>

#include "orchestrator/orchestrator.hpp"
#include "orchestrator_fixture.hpp"

namespace qurel::net::runtime::test {
namespace {

class ConnectTest : public RuntimeTest {
 protected:
  static QResult<void> connect(const Runtime& rt, const std::vector<std::string>& texts, bool single_link) {
    std::vector<protocol::EndPoint> endpoints;
    for (const std::string& t : texts) endpoints.push_back(endpoint(t));
    return block_on_net(connect_peers(rt, std::move(endpoints), single_link));
  }
  static std::vector<transport::TransportUnicast> transports(const Runtime& rt) {
    return block_on_net(rt.state()->manager().get_transports_unicast());
  }
  // The runtime's session of its transport to `remote`, once there is one.
  static std::shared_ptr<RuntimeSession> session_to(const Runtime& rt, const Runtime& remote) {
    std::shared_ptr<RuntimeSession> found;
    eventually([&] {
      const std::optional<transport::TransportUnicast> t =
          block_on_net(rt.state()->manager().get_transport_unicast(remote->qid()));
      if (!t) return false;
      const QResult<std::shared_ptr<transport::TransportPeerEventHandler>> callback = t->get_callback();
      if (!callback) return false;
      found = std::dynamic_pointer_cast<RuntimeSession>(*callback);
      return found != nullptr;
    });
    return found;
  }
  // A TCP port on 127.0.0.1 where nobody listens (free again right away).
  static std::string closed_port(std::string_view config = {}) { return TestAcceptor().endpoint(config); }
};

TEST_F(ConnectTest, ASingleLinkStopsAtTheFirstEndpointReached) {
  const Runtime router = runtime("{mode: 'router'}");
  const std::string live(listen(router).as_str());
  const TestAcceptor third;
  const Runtime client = runtime("{mode: 'client'}");
  const std::vector<std::string> endpoints{closed_port(), live, third.endpoint()};
  ASSERT_TRUE(connect(client, endpoints, true).has_value());
  ASSERT_EQ(transports(client).size(), 1u);
  EXPECT_EQ(transports(client)[0].get_qid().value(), router->qid());
  const std::shared_ptr<RuntimeSession> session = session_to(client, router);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->contains_endpoint(endpoint(live)));
  EXPECT_EQ(third.accepted(), 0);
}

TEST_F(ConnectTest, ASingleLinkThatReachesNothingNamesEveryEndpoint) {
  const Runtime client = runtime("{mode: 'client'}");
  const std::string a = closed_port();
  const std::string b = closed_port();
  const log::CaptureSink log;
  const QResult<void> none = connect(client, {a, b}, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), fmt::format("Unable to connect to any of [{}, {}]! ", a, b));
  EXPECT_EQ(count_lines(log, fmt::format("Unable to connect to {}! ", a)), 1u);
  EXPECT_EQ(count_lines(log, fmt::format("Unable to connect to {}! ", b)), 1u);

  const QResult<void> empty = connect(client, {}, true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Unable to connect to any of []! ");
}

TEST_F(ConnectTest, MultipleLinksWithNoEndpointSucceedWithoutAStartEntry) {
  const Runtime peer = runtime("{mode: 'peer'}");
  ASSERT_TRUE(connect(peer, {}, false).has_value());
  EXPECT_TRUE(peer.state()->start_conditions()->peer_connectors().empty());
}

TEST_F(ConnectTest, ABackgroundConnectorReachesANodeThatListensLater) {
  const Runtime router = runtime("{mode: 'router'}");
  TestAcceptor reserved;
  const std::uint16_t port = reserved.port();
  reserved.release();
  const DebugLogs debug;
  const log::CaptureSink log;
  ASSERT_TRUE(connect(router, {fmt::format("tcp/127.0.0.1:{}#retry_period_init_ms=50", port)}, false).has_value());
  EXPECT_EQ(router.state()->start_conditions()->peer_connectors().size(), 1u);
  ASSERT_TRUE(eventually([&] { return count_lines(log, "Unable to connect to configured peer") >= 2; }));
  EXPECT_TRUE(log.contains("Retry in 50ms."));
  EXPECT_TRUE(log.contains("Retry in 100ms."));

  const Runtime later = runtime("{mode: 'router'}");
  ASSERT_TRUE(block_on_net(later.state()->manager().add_listener(endpoint(fmt::format("tcp/127.0.0.1:{}", port)))));
  EXPECT_TRUE(eventually([&] { return transports(router).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return log.contains("Successfully connected to configured peer"); }));
}

TEST_F(ConnectTest, AMulticastEndpointFailsTheMultipleLinkPass) {
  const Runtime router = runtime("{mode: 'router'}");
  const TestAcceptor after;
  const log::CaptureSink log;
  const std::string group = "udp/224.0.0.224:7447";
  const QResult<void> refused =
      connect(router, {closed_port("retry_period_init_ms=3600000"), group, after.endpoint()}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Forbidden multicast endpoint in connect list!");
  EXPECT_TRUE(log.contains(fmt::format("Error connecting to {}: Forbidden multicast endpoint in connect list!", group)));
  // The connector before it runs on; nothing is done for the one after.
  EXPECT_EQ(router.state()->start_conditions()->peer_connectors().size(), 1u);
  EXPECT_EQ(after.accepted(), 0);
}

TEST_F(ConnectTest, ExitOnFailureWithoutRetryFailsAtTheFirstFailure) {
  const Runtime router = runtime("{mode: 'router'}");
  const TestAcceptor after;
  const std::string dead = closed_port("exit_on_failure=true;retry_period_init_ms=0");
  const QResult<void> failed = connect(router, {dead, after.endpoint()}, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(after.accepted(), 0);
  EXPECT_TRUE(router.state()->start_conditions()->peer_connectors().empty());
}

TEST_F(ConnectTest, TheGlobalDeadlineEndsAWaitingPass) {
  const Runtime router = runtime("{mode: 'router', connect: {timeout_ms: 200}}");
  const log::CaptureSink log;
  const std::string dead = closed_port("exit_on_failure=true;retry_period_init_ms=50");
  const QResult<void> failed = connect(router, {dead}, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), fmt::format("Unable to connect to any of [{}]. Timeout!", dead));
  EXPECT_TRUE(failed.error().is<transport::OpenTimedOut>());
}

TEST_F(ConnectTest, ABackgroundConnectorsEntryClosesByTheGossipRule) {
  const struct {
    const char* name;
    std::string config;
    bool terminated;
  } rows[] = {
      {"gossip on: the peer's exchange closes it", "{mode: 'router'}", false},
      {"gossip off, a router", "{mode: 'router', scouting: {gossip: {enabled: false}}}", true},
      {"gossip off, a peer waiting for declarations", "{mode: 'peer', scouting: {gossip: {enabled: false}}}", false},
      {"gossip off, a peer not waiting",
       "{mode: 'peer', scouting: {gossip: {enabled: false}}, open: {return_conditions: {declares: false}}}", true},
  };
  const Runtime remote = runtime("{mode: 'router'}");
  const std::string live(listen(remote).as_str());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Runtime rt = runtime(row.config);
    const std::shared_ptr<net_protocol::StartConditions> conditions = rt.state()->start_conditions();
    ASSERT_TRUE(connect(rt, {live + "#retry_period_init_ms=50"}, false).has_value());
    ASSERT_TRUE(eventually([&] { return conditions->peer_connectors()[0].qid.has_value(); }));
    if (row.terminated) {
      EXPECT_TRUE(eventually([&] { return conditions->peer_connectors()[0].terminated; }));
      continue;
    }
    EXPECT_EQ(conditions->peer_connectors()[0].qid, remote->qid());
    EXPECT_FALSE(conditions->peer_connectors()[0].terminated);
    conditions->terminate_peer_connector_qid(remote->qid());
    EXPECT_EQ(conditions->peer_connectors(),
              (std::vector<net_protocol::PeerConnector>{{.qid = remote->qid(), .terminated = true}}));
  }
}

TEST_F(ConnectTest, ClosingTheRuntimeEndsAWaitingConnector) {
  const Runtime router = build(test_config("{mode: 'router'}")).value();
  const DebugLogs debug;
  const log::CaptureSink log;
  ASSERT_TRUE(connect(router, {closed_port("retry_period_init_ms=3600000")}, false).has_value());
  ASSERT_TRUE(eventually([&] { return log.contains("Unable to connect to configured peer"); }));
  EXPECT_TRUE(closes_within(router));
  EXPECT_EQ(count_lines(log, "Try to connect"), 2u);  // the pass's and the one attempt's
}

// ---- Reconnection

links::Link link_to(std::string_view destination) {
  return links::Link{.src = endpoint("tcp/127.0.0.1:1").to_locator(),
                     .dst = endpoint(destination).to_locator(),
                     .group = std::nullopt,
                     .mtu = 1024,
                     .is_streamed = true,
                     .interfaces = {},
                     .auth_identifier = links::LinkAuthId::tcp(),
                     .priorities = std::nullopt,
                     .reliability = std::nullopt};
}

TEST_F(ConnectTest, ALostLinkReconnectsOnlyARecordedConfiguredEndpointOnce) {
  const std::string configured = "tcp/127.0.0.1:7001";
  const auto config = [&](std::string_view mode) {
    return fmt::format("{{mode: '{}', connect: {{endpoints: ['{}', 'tcp/127.0.0.1:7002#a=b']}}}}", mode, configured);
  };
  const Runtime peer = runtime(config("peer"));
  RuntimeSession session({}, peer, nullptr);
  session.insert_endpoint(endpoint(configured));
  session.insert_endpoint(endpoint("tcp/127.0.0.1:7002#a=b"));

  EXPECT_EQ(endpoint_to_reconnect(peer, session, link_to("tcp/127.0.0.1:7003")), std::nullopt);
  // Kept as configured: a "#" part never matches a link's destination.
  EXPECT_EQ(endpoint_to_reconnect(peer, session, link_to("tcp/127.0.0.1:7002")), std::nullopt);
  EXPECT_EQ(endpoint_to_reconnect(peer, session, link_to(configured)), endpoint(configured));
  EXPECT_FALSE(session.contains_endpoint(endpoint(configured)));
  EXPECT_EQ(endpoint_to_reconnect(peer, session, link_to(configured)), std::nullopt);

  const Runtime client = runtime(config("client"));
  RuntimeSession client_session({}, client, nullptr);
  client_session.insert_endpoint(endpoint(configured));
  EXPECT_EQ(endpoint_to_reconnect(client, client_session, link_to(configured)), std::nullopt);
}

TEST_F(ConnectTest, ALostTransportReconnectsWhatItsRoleCallsFor) {
  const std::vector<protocol::EndPoint> configured{endpoint("tcp/127.0.0.1:7001"), endpoint("tcp/127.0.0.1:7002"),
                                                   endpoint("tcp/127.0.0.1:7003")};
  const auto config = [](std::string_view mode) {
    return fmt::format(
        "{{mode: '{}', connect: {{endpoints: ['tcp/127.0.0.1:7001', 'tcp/127.0.0.1:7002', 'tcp/127.0.0.1:7003']}}}}",
        mode);
  };
  const Runtime peer = runtime(config("peer"));
  // A transport this node accepted recorded nothing.
  RuntimeSession accepted({}, peer, nullptr);
  EXPECT_TRUE(endpoints_to_reconnect(peer, accepted).empty());

  RuntimeSession session({}, peer, nullptr);
  ASSERT_TRUE(session.insert_endpoint(configured[2]));
  ASSERT_TRUE(session.insert_endpoint(configured[0]));
  ASSERT_TRUE(session.insert_endpoint(endpoint("tcp/127.0.0.1:7009")));  // no longer configured
  EXPECT_EQ(endpoints_to_reconnect(peer, session), (std::vector<protocol::EndPoint>{configured[0], configured[2]}));
  EXPECT_FALSE(session.has_endpoints());
  EXPECT_TRUE(endpoints_to_reconnect(peer, session).empty());  // a second close
  // A connector that reached this transport but records only now is told to retry itself:
  // nobody would reconnect it otherwise.
  EXPECT_FALSE(session.insert_endpoint(configured[1]));

  const Runtime client = runtime(config("client"));
  RuntimeSession client_session({}, client, nullptr);
  ASSERT_TRUE(client_session.insert_endpoint(configured[1]));
  EXPECT_EQ(endpoints_to_reconnect(client, client_session), configured);
  EXPECT_TRUE(client_session.has_endpoints());
  EXPECT_FALSE(client_session.insert_endpoint(configured[0]));

  block_on_net(close_inner(peer));
  RuntimeSession after_close({}, peer, nullptr);
  ASSERT_TRUE(after_close.insert_endpoint(configured[0]));
  EXPECT_TRUE(endpoints_to_reconnect(peer, after_close).empty());
}

TEST_F(ConnectTest, APeerReconnectsToARestartedRouterOnItsPort) {
  std::optional<Runtime> router = build(test_config("{mode: 'router'}")).value();
  const protocol::EndPoint bound = listen(*router);
  const std::string configured = std::string(bound.as_str()) + "#retry_period_init_ms=50";
  const Runtime peer = runtime(fmt::format("{{mode: 'peer', connect: {{endpoints: ['{}']}}}}", configured));
  ASSERT_TRUE(connect(peer, {configured}, false).has_value());
  const std::shared_ptr<RuntimeSession> first = session_to(peer, *router);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(eventually([&] { return first->contains_endpoint(endpoint(configured)); }));

  // Closed with its listener up: the peer's reconnection may reach the closing router, whose
  // manager then refuses it rather than keep a transport nobody closes.
  ASSERT_TRUE(closes_within(*router));
  router.reset();
  const Runtime restarted = runtime("{mode: 'router'}");
  ASSERT_TRUE(block_on_net(restarted.state()->manager().add_listener(bound)).has_value());
  const std::shared_ptr<RuntimeSession> again = session_to(peer, restarted);
  ASSERT_NE(again, nullptr);
  // The connector records the endpoint once its open returns.
  EXPECT_TRUE(eventually([&] { return again->contains_endpoint(endpoint(configured)); }));
  EXPECT_EQ(transports(peer).size(), 1u);
}

}  // namespace
}  // namespace qurel::net::runtime::test
