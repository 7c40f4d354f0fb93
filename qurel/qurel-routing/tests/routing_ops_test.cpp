// Property: whatever sessions declare, undeclare, ask and query, once every face has closed
// the routing tables are empty (fixed seed, so a failure replays); and the smallest sequences
// that once left something behind, each kept as a case of its own.
#include <qurel/net/testing/routing_ops.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qurel::net::routing {
namespace {

TEST(RoutingOps, ClosingEveryFaceLeavesTheTablesEmpty) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 400);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> data(length(random));
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));
    EXPECT_EQ(testing::run_routing_ops(data), "") << "round " << round;
  }
}

// Operation bytes as the runner reads them: an operation byte (face in the high nibble, kind
// in the value modulo 12), an id byte, then the operation's own bytes (a key byte indexes the
// runner's keys: 0 "a", 1 "a/b", 5 "b/c", 8 the empty expression).
struct Sequence {
  std::string what;
  std::vector<std::uint8_t> ops;
};

TEST(RoutingOps, SequencesThatOnceLeftStateBehind) {
  const std::vector<Sequence> cases = {
      {"a subscriber id declared again on another key", {0, 0, 1, 0}},
      {"a token id declared again on another key where the face also subscribes", {4, 1, 0, 0, 0, 0, 4, 1, 1}},
      {"an expression id for the empty expression, undeclared", {210, 0, 48, 31}},
      {"a token undeclared under another key than its own", {184, 1, 35, 125, 1, 1}},
      {"a subscriber on a key and one on a key under it, with an id declared again", {156, 0, 0, 216, 0, 1}},
      {"an interest on a new key ended by its Final", {200, 1, 251, 0, 0, 8, 1}},
      {"an interest id declared again on another key", {200, 1, 251, 0, 1, 8, 1, 91}},
  };
  for (const Sequence& c : cases) EXPECT_EQ(testing::run_routing_ops(c.ops), "") << c.what;
}

}  // namespace
}  // namespace qurel::net::routing
