// A client whose router is killed and started again on the same port, each in a process of
// its own: the client reconnects and declares its subscription again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scenario.hpp"

namespace qurel::routing_scenarios {
namespace {

using namespace std::chrono_literals;

using Reconnection = Scenario;

TEST_F(Reconnection, AClientReconnectsToARestartedRouterAndItsSubscriptionIsDeclaredAgain) {
  NodeProcess* r = start("r", router());
  ASSERT_NE(r, nullptr);
  const std::string locator = r->locator();
  ASSERT_NE(port_of(locator), 0);
  NodeProcess* c = start("c", client({locator + "#retry_period_init_ms=50"}));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->send("sub demo/**"));
  ASSERT_TRUE(route_stands(*r, *c, "demo/before"));

  r->process().kill_now();
  NodeConfig again = router();
  again.listen = {locator};
  NodeProcess* r2 = start("r2", again);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->locator(), locator);
  NodeProcess* q = start("q", client({locator}));
  ASSERT_NE(q, nullptr);

  ASSERT_TRUE(route_stands(*q, *c, "demo/after"));
  EXPECT_EQ(sequence(*q, *c, "demo/seq", 100), one_to(100));
}

}  // namespace
}  // namespace qurel::routing_scenarios
