// A client with no endpoint finds a router by multicast scouting, each in a process of its
// own, and puts pass both ways. Runs inside a network namespace of its own (run_in_netns.sh),
// which the children share.
#include <gtest/gtest.h>

#include <string>

#include "../scenario.hpp"

namespace qurel::routing_scenarios {
namespace {

// Not the default port: a node elsewhere on the machine never answers.
constexpr const char* kScouting =
    "multicast: { enabled: true, address: '224.0.0.224:7448', interface: '127.0.0.1' }";

using Discovery = Scenario;

TEST_F(Discovery, AClientWithoutEndpointsFindsARouterByScoutingAndPutsPassBothWays) {
  NodeConfig scouted_router = router();
  scouted_router.scouting = kScouting;
  NodeProcess* r = start("r", scouted_router);
  ASSERT_NE(r, nullptr);
  NodeConfig scouting_client = client({});
  scouting_client.scouting = kScouting;
  NodeProcess* c = start("c", scouting_client);
  ASSERT_NE(c, nullptr);

  ASSERT_TRUE(c->send("sub demo/**"));
  ASSERT_TRUE(r->send("sub demo/**"));
  EXPECT_TRUE(route_stands(*r, *c, "demo/from-router"));
  EXPECT_TRUE(route_stands(*c, *r, "demo/from-client"));
}

}  // namespace
}  // namespace qurel::routing_scenarios
