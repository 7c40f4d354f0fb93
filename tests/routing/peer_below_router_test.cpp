// A peer below a router (in the router's South peer region) and a client of the router, each
// in a process of its own: puts, tokens and queries pass between them, and the peer's
// interests travel up to the router with their answers coming back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scenario.hpp"

namespace qurel::routing_scenarios {
namespace {

using namespace std::chrono_literals;

using PeerBelowRouter = Scenario;

TEST_F(PeerBelowRouter, PutsTokensQueriesAndInterestsPassBetweenThePeerAndAClientOfTheRouter) {
  NodeProcess* r = start("r", router());
  ASSERT_NE(r, nullptr);
  NodeProcess* p = start("p", peer({r->locator()}));
  ASSERT_NE(p, nullptr);
  NodeProcess* c = start("c", client({r->locator()}));
  ASSERT_NE(c, nullptr);

  // The watch starts before the token it is to see exists.
  ASSERT_TRUE(p->send("watch-tokens demo/late/**"));
  ASSERT_TRUE(p->send("sub demo/**"));
  ASSERT_TRUE(route_stands(*c, *p, "demo/warm"));
  EXPECT_EQ(sequence(*c, *p, "demo/seq", 100), one_to(100));

  ASSERT_TRUE(c->send("token demo/tok/c"));
  ASSERT_TRUE(p->send("watch-tokens demo/tok/**"));
  ASSERT_TRUE(p->wait_count("token+ demo/tok/c", 1));
  ASSERT_TRUE(c->send("token demo/late/c"));
  ASSERT_TRUE(p->wait_count("token+ demo/late/c", 1));

  ASSERT_TRUE(p->send("queryable demo/q/p"));
  ASSERT_TRUE(queries_answered(*c, "demo/q/**", 1));
  EXPECT_EQ(query_once(*c, "demo/q/**"), (std::vector<std::string>{"reply demo/q/p"}));

  p->settle(300ms);
  EXPECT_EQ(p->count("token+ demo/tok/c"), 1u);
  EXPECT_EQ(p->count("token+ demo/late/c"), 1u);
}

}  // namespace
}  // namespace qurel::routing_scenarios
