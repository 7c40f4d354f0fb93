// Two clients of one router, each in a process of its own: puts, queries and tokens cross the
// router, and a killed client's tokens vanish from the other's watch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scenario.hpp"

namespace qurel::routing_scenarios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ClientRouterClient = Scenario;

TEST_F(ClientRouterClient, PutsQueriesAndTokensCrossTheRouterAndAKilledClientsTokensVanish) {
  NodeProcess* r = start("r", router());
  ASSERT_NE(r, nullptr);
  NodeProcess* c1 = start("c1", client({r->locator()}));
  ASSERT_NE(c1, nullptr);
  NodeProcess* c2 = start("c2", client({r->locator()}));
  ASSERT_NE(c2, nullptr);

  // Puts: each once, in order, delivered on the thread that read C2's socket.
  ASSERT_TRUE(c2->send("sub demo/**"));
  ASSERT_TRUE(route_stands(*c1, *c2, "demo/warm"));
  EXPECT_EQ(sequence(*c1, *c2, "demo/seq", 200), one_to(200));
  for (const std::string key : {"demo/warm", "demo/seq"}) {
    for (const Sample& s : c2->samples(key)) ASSERT_TRUE(s.thread.starts_with("rx-")) << s.thread;
  }

  // A query: one reply and exactly one final.
  ASSERT_TRUE(c1->send("queryable demo/q/c1"));
  ASSERT_TRUE(queries_answered(*c2, "demo/q/**", 1));
  EXPECT_EQ(query_once(*c2, "demo/q/**"), (std::vector<std::string>{"reply demo/q/c1"}));

  // Tokens: the one declared before the watch at once, a later one as it comes.
  ASSERT_TRUE(c1->send("token demo/tok/before"));
  ASSERT_TRUE(c2->send("watch-tokens demo/tok/**"));
  ASSERT_TRUE(c2->wait_count("token+ demo/tok/before", 1));
  ASSERT_TRUE(c1->send("token demo/tok/after"));
  ASSERT_TRUE(c2->wait_count("token+ demo/tok/after", 1));

  // C1 killed: its tokens vanish within the lease and a margin; nothing of it comes after.
  const std::size_t samples = c2->with_prefix("sample ").size();
  c1->process().kill_now();
  const auto killed = Clock::now();
  const bool vanished = c2->wait_for([&](const std::vector<std::string>&) {
    return c2->count("token- demo/tok/before") == 1 && c2->count("token- demo/tok/after") == 1;
  });
  EXPECT_TRUE(vanished);
  EXPECT_LT(Clock::now() - killed, 1s + 10s);
  c2->settle(300ms);
  EXPECT_EQ(c2->with_prefix("sample ").size(), samples);
  EXPECT_EQ(c2->count("token+ demo/tok/before"), 1u);
  EXPECT_EQ(c2->count("token+ demo/tok/after"), 1u);
}

}  // namespace
}  // namespace qurel::routing_scenarios
