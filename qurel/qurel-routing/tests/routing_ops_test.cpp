// Property: whatever sessions declare, undeclare, ask and query, once every face has closed
// the routing tables are empty (fixed seed, so a failure replays).
#include <qurel/net/testing/routing_ops.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qurel::net::routing {
namespace {

TEST(RoutingOps, ClosingEveryFaceLeavesTheTablesEmpty) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 400);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::uint8_t> data(length(random));
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));
    EXPECT_EQ(testing::run_routing_ops(data), "") << "round " << round;
  }
}

}  // namespace
}  // namespace qurel::net::routing
