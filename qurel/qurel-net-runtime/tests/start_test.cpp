// Start-up by role over TCP on 127.0.0.1, multicast scouting off unless a case needs it
// on: what each role does before it returns, and what it waits for.
#include <gtest/gtest.h>

#include "orchestrator/orchestrator.hpp"
#include "orchestrator_fixture.hpp"

namespace qurel::net::runtime::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class StartTest : public RuntimeTest {
 protected:
  // Runs the start; a start still running after `bound` is a failure of the test (it is then
  // left running).
  static QResult<void> start(const Runtime& rt, std::chrono::seconds bound = std::chrono::seconds(10)) {
    auto starting = std::make_shared<std::promise<QResult<void>>>();
    std::future<QResult<void>> started = starting->get_future();
    std::thread([rt, starting] { starting->set_value(block_on_net(rt.start())); }).detach();
    if (started.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the start did not return";
      return std::unexpected(QERR("the start did not return"));
    }
    return started.get();
  }
  static std::size_t transport_count(const Runtime& rt) {
    return block_on_net(rt.state()->manager().get_transports_unicast()).size();
  }
  // A router listening on a port of its own; its endpoint.
  std::string router_endpoint() {
    const Runtime router = runtime("{mode: 'router', listen: {endpoints: ['tcp/127.0.0.1:0']}}");
    EXPECT_TRUE(start(router).has_value());
    return std::string(router.get_locators().at(0).as_str());
  }
};

TEST_F(StartTest, AClientWithNothingToConnectToFailsAfterItsListeners) {
  const Runtime client = runtime("{mode: 'client', listen: {endpoints: ['tcp/127.0.0.1:0']}}");
  const QResult<void> started = start(client);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "No peer specified and multicast scouting deactivated!");
  EXPECT_EQ(client.get_locators().size(), 1u);
}

TEST_F(StartTest, AClientThatDoesNotAnswerScoutsResolvesNoInterface) {
  const std::string router = router_endpoint();
  // Scouting on, but neither answering Scouts nor looking for a node: the interface setting,
  // which names no interface, is never read, and no scouting step runs.
  config::Config c = test_config(fmt::format(
      "{{mode: 'client', connect: {{endpoints: ['{}']}}, scouting: {{multicast: {{listen: false, interface: "
      "'no-such-interface'}}}}}}",
      router));
  c.scouting.multicast.enabled = true;
  const Runtime client = build(std::move(c)).value();
  runtimes_.push_back(client);
  ASSERT_TRUE(start(client).has_value());
  EXPECT_EQ(transport_count(client), 1u);
}

TEST_F(StartTest, APeerReturnsWithoutWaitingWhenItHasNothingToWaitFor) {
  const std::string dead = TestAcceptor().endpoint("retry_period_init_ms=3600000");
  const struct {
    const char* name;
    std::string config;
  } rows[] = {
      {"no endpoint and no scouting", "{mode: 'peer', scouting: {delay: 3600000}}"},
      {"connect_scouted off",
       fmt::format("{{mode: 'peer', connect: {{endpoints: ['{}']}}, scouting: {{delay: 3600000}}, open: "
                   "{{return_conditions: {{connect_scouted: false}}}}}}",
                   dead)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Runtime peer = runtime(row.config);
    EXPECT_TRUE(start(peer).has_value());
  }
}

TEST_F(StartTest, APeerWhoseConnectorsAllEndedBeforeTheWaitReturnsAtOnce) {
  // A single attempt makes no start-up entry; the one entry there is ended before the start,
  // so the permit it gave is waiting.
  const Runtime peer = runtime(fmt::format("{{mode: 'peer', connect: {{endpoints: ['{}']}}, scouting: {{delay: 3600000}}}}",
                                           TestAcceptor().endpoint("retry_period_init_ms=0")));
  peer.state()->start_conditions()->terminate_peer_connector_qid(protocol::QurelIdProto::rand());
  EXPECT_TRUE(start(peer).has_value());
}

TEST_F(StartTest, APeerThatTimesOutWithEndpointsWarnsOnce) {
  const Runtime peer = runtime(fmt::format("{{mode: 'peer', connect: {{endpoints: ['{}']}}, scouting: {{delay: 100}}}}",
                                           TestAcceptor().endpoint("retry_period_init_ms=3600000")));
  const log::CaptureSink log;
  const Clock::time_point began = Clock::now();
  ASSERT_TRUE(start(peer).has_value());
  EXPECT_GE(Clock::now() - began, milliseconds(100));
  EXPECT_EQ(count_lines(log, "Scouting delay elapsed before start conditions are met."), 1u);
}

TEST_F(StartTest, ARouterWithoutScoutingStillPausesForTheDelay) {
  const Runtime router = runtime("{mode: 'router', listen: {endpoints: ['tcp/127.0.0.1:0']}, scouting: {delay: 100}}");
  const Clock::time_point began = Clock::now();
  ASSERT_TRUE(start(router).has_value());
  EXPECT_GE(Clock::now() - began, milliseconds(100));
  EXPECT_EQ(router.get_locators().size(), 1u);
}

TEST_F(StartTest, AStartWhoseScoutingSocketCannotBeBoundFailsWithItsError) {
  // An address of no interface here: the multicast socket's bind fails before any traffic.
  config::Config c = test_config(
      "{mode: 'router', listen: {endpoints: ['tcp/127.0.0.1:0']}, scouting: {delay: 100, multicast: {address: "
      "'192.0.2.1:7446', interface: '127.0.0.1'}}}");
  c.scouting.multicast.enabled = true;
  const Runtime router = build(std::move(c)).value();
  runtimes_.push_back(router);
  const QResult<void> started = start(router);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "Unable to bind UDP port 192.0.2.1:7446");
}

TEST_F(StartTest, ARouterAPeerAndAClientStartTogetherAndCloseClean) {
  std::optional<Runtime> router =
      build(test_config("{mode: 'router', listen: {endpoints: ['tcp/127.0.0.1:0']}, scouting: {delay: 0}}")).value();
  ASSERT_TRUE(start(*router).has_value());
  const std::string endpoint = std::string(router->get_locators().at(0).as_str()) + "#retry_period_init_ms=50";
  std::optional<Runtime> peer =
      build(test_config(fmt::format("{{mode: 'peer', connect: {{endpoints: ['{}']}}, scouting: {{delay: 100}}}}", endpoint)))
          .value();
  std::optional<Runtime> client =
      build(test_config(fmt::format("{{mode: 'client', connect: {{endpoints: ['{}']}}}}", endpoint))).value();
  auto peer_started = std::async(std::launch::async, [&] { return start(*peer); });
  ASSERT_TRUE(start(*client).has_value());
  ASSERT_TRUE(peer_started.get().has_value());
  EXPECT_EQ(transport_count(*client), 1u);
  EXPECT_TRUE(eventually([&] { return transport_count(*peer) == 1 && transport_count(*router) == 2; }));

  const WeakRuntime weak_router = router->downgrade();
  const WeakRuntime weak_peer = peer->downgrade();
  const WeakRuntime weak_client = client->downgrade();
  for (std::optional<Runtime>* rt : {&client, &peer, &router}) {
    ASSERT_TRUE(closes_within(**rt));
    EXPECT_EQ(transport_count(**rt), 0u);
    EXPECT_TRUE(block_on_net((**rt).state()->manager().get_locators_unicast()).empty());
    rt->reset();
  }
  // Nothing that ran for them (tasks, sessions of their transports) holds them any longer.
  EXPECT_TRUE(eventually([&] {
    return !weak_router.upgrade() && !weak_peer.upgrade() && !weak_client.upgrade();
  }));
}

}  // namespace
}  // namespace qurel::net::runtime::test
