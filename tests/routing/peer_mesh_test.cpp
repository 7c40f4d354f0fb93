// Three peers configured as a line P1 -> P2 -> P3, each in a process of its own: gossip closes
// the line into a mesh, start-up waits only for the neighbours' declarations, and puts and
// queries reach every other peer once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "scenario.hpp"

namespace qurel::routing_scenarios {
namespace {

using namespace std::chrono_literals;

using PeerMesh = Scenario;

constexpr const char* kDelayWarning = "Scouting delay elapsed before start conditions are met.";

// A peer with a generous scouting delay: a start that waited for it would show.
NodeConfig patient_peer(std::vector<std::string> connect) {
  return scouting(peer(std::move(connect)), "delay: 5000");
}

TEST_F(PeerMesh, GossipClosesTheLineAndEveryPutAndQueryReachesTheOthersOnce) {
  NodeProcess* p3 = start("p3", patient_peer({}));
  ASSERT_NE(p3, nullptr);
  NodeProcess* p2 = start("p2", patient_peer({p3->locator()}));
  ASSERT_NE(p2, nullptr);
  NodeProcess* p1 = start("p1", patient_peer({p2->locator()}));
  ASSERT_NE(p1, nullptr);
  // P1 and P2 waited on their start conditions: released by the neighbours' declarations,
  // not by the delay.
  EXPECT_EQ(p1->log().find(kDelayWarning), std::string::npos);
  EXPECT_EQ(p2->log().find(kDelayWarning), std::string::npos);

  const std::array<NodeProcess*, 3> peers{p1, p2, p3};
  for (NodeProcess* p : peers) ASSERT_TRUE(p->send("sub demo/**"));
  // Each publishes on a key of its own, at once, while the mesh may still be forming.
  constexpr std::uint64_t kPuts = 100;
  for (std::uint64_t i = 1; i <= kPuts; ++i) {
    for (NodeProcess* p : peers) ASSERT_TRUE(p->send(fmt::format("pub demo/{} {}", p->name(), i)));
  }
  // A put that left before the subscription reached its publisher is not delivered (unless
  // the publisher still awaited the peer's declarations, and sent it anyway). Under load every
  // put of the burst can leave before the subscriptions arrive, so the burst only shows that
  // none arrives twice; probes on keys of their own tell when every route stands.
  for (NodeProcess* to : peers) {
    for (NodeProcess* from : peers) {
      if (from == to) continue;
      SCOPED_TRACE(from->name() + " to " + to->name());
      ASSERT_TRUE(route_stands(*from, *to, "demo/" + from->name() + "/probe"));
    }
  }
  for (NodeProcess* to : peers) to->settle(300ms);
  for (NodeProcess* to : peers) {
    for (NodeProcess* from : peers) {
      SCOPED_TRACE(from->name() + " to " + to->name());
      std::vector<std::uint64_t> got = numbers(to->samples("demo/" + from->name()));
      if (from == to) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a duplicate";
    }
  }

  // With every route standing, a second round arrives whole.
  for (NodeProcess* p : peers) {
    for (std::uint64_t i = 1; i <= kPuts; ++i) ASSERT_TRUE(p->send(fmt::format("pub demo/{}/again {}", p->name(), i)));
  }
  for (NodeProcess* to : peers) {
    for (NodeProcess* from : peers) {
      if (from != to) {
        ASSERT_TRUE(to->wait_samples("demo/" + from->name() + "/again", kPuts));
      }
    }
  }
  for (NodeProcess* to : peers) to->settle(300ms);
  for (NodeProcess* to : peers) {
    for (NodeProcess* from : peers) {
      SCOPED_TRACE(from->name() + " to " + to->name());
      const std::vector<std::uint64_t> got = numbers(to->samples("demo/" + from->name() + "/again"));
      EXPECT_EQ(got, from == to ? std::vector<std::uint64_t>{} : one_to(kPuts));
    }
  }

  // A query from P1: one reply per queryable and one final.
  ASSERT_TRUE(p2->send("queryable demo/q/p2"));
  ASSERT_TRUE(p3->send("queryable demo/q/p3"));
  ASSERT_TRUE(queries_answered(*p1, "demo/q/**", 2));
  EXPECT_EQ(query_once(*p1, "demo/q/**"), (std::vector<std::string>{"reply demo/q/p2", "reply demo/q/p3"}));

  // The mesh closed: with P2 gone, P1 and P3 still reach each other.
  p2->process().kill_now();
  ASSERT_TRUE(p3->send("pub demo/p3/direct 1"));
  ASSERT_TRUE(p1->send("pub demo/p1/direct 1"));
  EXPECT_TRUE(p1->wait_samples("demo/p3/direct", 1));
  EXPECT_TRUE(p3->wait_samples("demo/p1/direct", 1));
}

}  // namespace
}  // namespace qurel::routing_scenarios
