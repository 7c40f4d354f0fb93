// The query-route helpers every strategy shares.
#include "common/query_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qurel::net::routing::hat {
namespace {

QueryTargetQabl target(const std::string& key, std::optional<std::uint16_t> distance) {
  QueryTargetQabl t{.dir = Direction{.dst_face = nullptr, .wire_expr = message::WireExpr::from_key(key)},
                    .region = protocol::Region::local(),
                    .info = std::nullopt};
  if (distance) t.info = message::QueryableInfoType{false, *distance};
  return t;
}

std::vector<std::string> keys(const QueryRoute& route) {
  std::vector<std::string> out;
  for (const auto& t : route) out.push_back(std::string(t.dir.wire_expr.suffix()));
  return out;
}

TEST(QueryRouteOrder, StableByDistanceWithUnknownLast) {
  struct Case {
    const char* name;
    QueryRoute route;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ascending, ties kept in order, no information after 65534",
       {target("a", 1), target("none", std::nullopt), target("b", 0), target("c", 1), target("far", 65534)},
       {"b", "a", "c", "far", "none"}},
      {"no information ties with 65535 in order",
       {target("none", std::nullopt), target("max", 65535)},
       {"none", "max"}},
      {"one target", {target("only", std::nullopt)}, {"only"}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    sort_query_route(c.route);
    EXPECT_EQ(keys(c.route), c.expected);
  }
}

// Long routes whose distances differ in either byte, with many ties: the order is the one a
// stable sort by distance gives.
TEST(QueryRouteOrder, LongRoutesMatchAStableSort) {
  std::mt19937 rng(7);
  for (const std::uint16_t spread : {std::uint16_t{3}, std::uint16_t{300}, std::uint16_t{65535}}) {
    SCOPED_TRACE(spread);
    QueryRoute route;
    std::vector<std::pair<std::uint16_t, std::string>> expected;
    for (int i = 0; i < 2000; ++i) {
      const bool none = rng() % 50 == 0;
      const auto distance = static_cast<std::uint16_t>(rng() % (std::uint32_t{spread} + 1));
      const std::string key = std::to_string(i);
      route.push_back(target(key, none ? std::nullopt : std::optional<std::uint16_t>(distance)));
      expected.emplace_back(none ? std::uint16_t{65535} : distance, key);
    }
    std::ranges::stable_sort(expected, {}, &std::pair<std::uint16_t, std::string>::first);
    sort_query_route(route);
    std::vector<std::string> expected_keys;
    for (const auto& [distance, key] : expected) expected_keys.push_back(key);
    EXPECT_EQ(keys(route), expected_keys);
  }
}

TEST(QueryRouteOrder, TheEmptyRouteIsOneSharedObject) {
  const SharedQueryRoute& first = empty_query_route();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(empty_query_route().get(), first.get());
}

}  // namespace
}  // namespace qurel::net::routing::hat
