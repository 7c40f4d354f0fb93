#include "config_test_util.hpp"

#include <qurel/config/sections/stats.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stats_test {
namespace {

using namespace qurel::config;
using namespace qurel::config::testing;

StatsConfig with_filters(std::vector<std::string> keys) {
  StatsConfig s;
  for (auto& k : keys) s.filters.push_back({qurel::OwnedKeyExpr::try_from(std::move(k)).value()});
  return s;
}

TEST(StatsConfig, ReadsObjectAndArrayFormsAndSkipsUnknownFilterKeys) {
  for (const char* empty : {"{}", "[]", "{filters: []}", "[[]]"}) EXPECT_EQ(read_ok<StatsConfig>(empty), StatsConfig{}) << empty;
  EXPECT_EQ(read_ok<StatsConfig>("{filters: [{key: 'a/**', note: 1}, ['b/*'], {key: 'a/**'}]}"),
            with_filters({"a/**", "b/*", "a/**"}));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{filter: []}", "unknown field `filter`, expected `filters`"},
      {"{filters: [], filters: []}", "duplicate field `filters`"},
      {"{filters: null}", "invalid type: unit value, expected a sequence"},
      {"{filters: {}}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: unit value, expected struct StatsConfig"},
      {"{filters: [{keys: 'a'}]}", "missing field `key`"},
      {"{filters: [{key: 'a', key: 'b'}]}", "duplicate field `key`"},
      {"{filters: [{key: 'a//b'}]}", "Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading and trailing slashes"},
      {"{filters: [{key: null}]}", "invalid type: unit value, expected a string"},
      {"{filters: [[]]}", "invalid length 0, expected struct StatsFilterConfig with 1 element"},
      {"{filters: [true]}", "invalid type: boolean `true`, expected struct StatsFilterConfig"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(read_outcome<StatsConfig>(text), message) << text;
}

TEST(StatsConfig, PathAccessReachesOnlyTheWholeList) {
  StatsConfig s = with_filters({"old/**"});
  EXPECT_EQ(lookup(StatsConfig{}, "filters"), "[]");
  EXPECT_EQ(write_text(s), R"({"filters":[{"key":"old/**"}]})");
  EXPECT_EQ(debug_string(s), "StatsConfig { filters: [StatsFilterConfig { key: old/** }] }");

  for (const char* path : {"filters", "/filters", "//filters", "filters/"}) {
    StatsConfig t = s;
    EXPECT_EQ(insert_outcome(t, path, "[{key: 'x/*'}]"), "ok") << path;
    EXPECT_EQ(t, with_filters({"x/*"})) << path;
    EXPECT_EQ(lookup(t, path), R"([{"key":"x/*"}])") << path;
  }
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"filters/0", "unknown key"},
      {"filters//", "unknown key"},
      {"filter", "unknown key"},
      {"", "unknown key"},
      {"/", "unknown key"},
  };
  for (const auto& [path, message] : failing) {
    EXPECT_EQ(insert_outcome(s, path, "[{key: 'x/*'}]"), message) << path;
    EXPECT_EQ(lookup(s, path), "NoMatchingKey") << path;
  }
  EXPECT_EQ(insert_outcome(s, "filters", "[{key: 'x//y'}]"),
            "Invalid Key Expr `x//y`: empty chunks are forbidden, as well as leading and trailing slashes");
  EXPECT_EQ(s, with_filters({"old/**"}));
}

}  // namespace
}  // namespace stats_test
