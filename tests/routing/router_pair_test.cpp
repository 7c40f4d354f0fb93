// Two routers joined to each other, a client on each (C1 -> R1 <-> R2 <- C2), each node in a
// process of its own: puts, queries and tokens cross the pair both ways once, and when R2 is
// killed everything of C2 is withdrawn from C1's side.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scenario.hpp"

namespace qurel::routing_scenarios {
namespace {

using namespace std::chrono_literals;

using RouterPair = Scenario;

TEST_F(RouterPair, PutsQueriesAndTokensCrossBothWaysAndAKilledRoutersDeclarationsAreWithdrawn) {
  NodeProcess* r1 = start("r1", router());
  ASSERT_NE(r1, nullptr);
  NodeProcess* r2 = start("r2", router({r1->locator()}));
  ASSERT_NE(r2, nullptr);
  NodeProcess* c1 = start("c1", client({r1->locator()}));
  ASSERT_NE(c1, nullptr);
  NodeProcess* c2 = start("c2", client({r2->locator()}));
  ASSERT_NE(c2, nullptr);

  struct Side {
    NodeProcess* self;
    NodeProcess* other;
  };
  constexpr std::uint64_t kPuts = 100;
  for (const Side side : {Side{c1, c2}, Side{c2, c1}}) {
    NodeProcess& to = *side.other;
    NodeProcess& from = *side.self;
    SCOPED_TRACE(from.name() + " to " + to.name());
    const std::string prefix = "demo/" + from.name();
    ASSERT_TRUE(to.send("sub " + prefix + "/**"));
    ASSERT_TRUE(route_stands(from, to, prefix + "/warm"));
    EXPECT_EQ(sequence(from, to, prefix + "/seq", kPuts), one_to(kPuts));

    ASSERT_TRUE(from.send("queryable " + prefix + "/q"));
    ASSERT_TRUE(from.send("token " + prefix + "/tok"));
    ASSERT_TRUE(queries_answered(to, prefix + "/**", 1));
    ASSERT_TRUE(to.send("watch-tokens " + prefix + "/**"));
    ASSERT_TRUE(to.wait_count("token+ " + prefix + "/tok", 1));
  }
  for (NodeProcess* c : {c1, c2}) c->settle(300ms);
  for (const Side side : {Side{c1, c2}, Side{c2, c1}}) {
    SCOPED_TRACE(side.self->name() + " to " + side.other->name());
    const std::string prefix = "demo/" + side.self->name();
    EXPECT_EQ(side.other->count("token+ " + prefix + "/tok"), 1u);
  }
  EXPECT_EQ(query_once(*c1, "demo/c2/**"), (std::vector<std::string>{"reply demo/c2/q"}));
  EXPECT_EQ(query_once(*c2, "demo/c1/**"), (std::vector<std::string>{"reply demo/c1/q"}));

  // R2 gone: C2's token is withdrawn at C1, C1's query gets no reply of C2 and one final,
  // and nothing of C2 reaches C1 any more.
  r2->process().kill_now();
  ASSERT_TRUE(c1->wait_count("token- demo/c2/tok", 1));
  const std::size_t samples_before = c1->with_prefix("sample ").size();
  EXPECT_EQ(query_once(*c1, "demo/c2/**"), std::vector<std::string>{});
  ASSERT_TRUE(c2->send("pub demo/c2/seq 1000"));
  c1->settle(500ms);
  EXPECT_EQ(c1->with_prefix("sample ").size(), samples_before);
  EXPECT_EQ(c1->count("token- demo/c2/tok"), 1u);
}

}  // namespace
}  // namespace qurel::routing_scenarios
