// The query-route helpers every strategy shares.
#include "common/query_route.hpp"

#include <gtest/gtest.h>

#include <string>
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

TEST(QueryRouteOrder, TheEmptyRouteIsOneSharedObject) {
  const SharedQueryRoute& first = empty_query_route();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(empty_query_route().get(), first.get());
}

}  // namespace
}  // namespace qurel::net::routing::hat
