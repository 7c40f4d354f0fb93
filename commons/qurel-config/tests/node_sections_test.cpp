#include "config_test_util.hpp"

#include <qurel/config/sections/adminspace.hpp>
#include <qurel/config/sections/gateway.hpp>
#include <qurel/config/sections/plugins_loading.hpp>
#include <qurel/config/sections/timestamping.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qurel::config {
namespace node_sections_test {
namespace {

using testing::insert_outcome;
using testing::lookup;

template <class Rec>
std::string outcome(std::string_view text) {
  auto r = read_record_text<Rec>(text);
  return r ? "ok: " + write_text(*r) : "err: " + r.error().message;
}

constexpr std::string_view kDefaultDirs =
    R"([{"kind":"current_exe_parent"},".","~/.qurel/lib","/opt/homebrew/lib","/usr/local/lib","/usr/lib"])";

TEST(NodeSections, ReadSettingsDefaultsAndRefusals) {
  using Reader = std::string (*)(std::string_view);
  struct Case {
    Reader read;
    std::string_view text;
    std::string expected;
  };
  const std::string dirs(kDefaultDirs);
  const Case cases[] = {
      // admin space and its permissions: booleans only, read defaults to true
      {&outcome<AdminSpaceConf>, "{enabled: true}", R"(ok: {"enabled":true,"permissions":{"read":true,"write":false}})"},
      {&outcome<AdminSpaceConf>, "[true]", R"(ok: {"enabled":true,"permissions":{"read":true,"write":false}})"},
      {&outcome<AdminSpaceConf>, "{permissions: {write: true}}",
       R"(ok: {"enabled":false,"permissions":{"read":true,"write":true}})"},
      {&outcome<AdminSpaceConf>, "{permissions: {}}", R"(ok: {"enabled":false,"permissions":{"read":true,"write":false}})"},
      {&outcome<AdminSpaceConf>, "{permissions: {read: null}}", "err: invalid type: unit value, expected a boolean"},
      {&outcome<AdminSpaceConf>, "{enabled: null}", "err: invalid type: unit value, expected a boolean"},
      {&outcome<AdminSpaceConf>, "{permissions: null}", "err: invalid type: unit value, expected struct PermissionsConf"},
      {&outcome<AdminSpaceConf>, "{permissions: {get: true}}", "err: unknown field `get`, expected `read` or `write`"},
      {&outcome<AdminSpaceConf>, "'on'", "err: invalid type: string \"on\", expected struct AdminSpaceConf"},
      // timestamping
      {&outcome<TimestampingConf>, "{drop_future_timestamp: true}",
       R"(ok: {"enabled":null,"drop_future_timestamp":true})"},
      {&outcome<TimestampingConf>, "{enabled: {peer: true}}", R"(ok: {"enabled":{"peer":true},"drop_future_timestamp":null})"},
      {&outcome<TimestampingConf>, "{enabled: 1}",
       "err: invalid type: integer `1`, expected bool or mode dependent bool"},
      {&outcome<TimestampingConf>, "{enable: true}",
       "err: unknown field `enable`, expected `enabled` or `drop_future_timestamp`"},
      {&outcome<TimestampingConf>, "null", "err: invalid type: unit value, expected struct TimestampingConf"},
      // plug-in loading and its search directories
      {&outcome<PluginsLoading>, "{enabled: true}", R"(ok: {"enabled":true,"search_dirs":)" + dirs + "}"},
      {&outcome<PluginsLoading>, "{search_dirs: []}", R"(ok: {"enabled":false,"search_dirs":[]})"},
      {&outcome<PluginsLoading>, "{search_dirs: ['/a', {kind: 'path', value: '/b'}]}",
       R"(ok: {"enabled":false,"search_dirs":["/a",{"kind":"path","value":"/b"}]})"},
      {&outcome<PluginsLoading>, "{search_dirs: ['/a', 7]}",
       "err: invalid type: integer `7`, expected str or map with field `kind` and optionally field `value`"},
      {&outcome<PluginsLoading>, "{search_dirs: [{kind: 'home'}]}",
       "err: invalid type: map, expected str or map with field `kind` and optionally field `value`"},
      {&outcome<PluginsLoading>, "{search_dirs: null}", "err: invalid type: unit value, expected a sequence"},
      {&outcome<PluginsLoading>, "{enabled: null}", "err: invalid type: unit value, expected a boolean"},
      // gateway: no default, so the array form needs its one element
      {&outcome<GatewayConf>, "{}", R"(ok: {"south":null})"},
      {&outcome<GatewayConf>, "[null]", R"(ok: {"south":null})"},
      {&outcome<GatewayConf>, "[]", "err: invalid length 0, expected struct GatewayConf with 1 element"},
      {&outcome<GatewayConf>, "{north: 'auto'}", "err: unknown field `north`, expected `south`"},
      {&outcome<GatewayConf>, "{south: 'auto', south: 'auto'}", "err: duplicate field `south`"},
      {&outcome<GatewayConf>, "true", "err: invalid type: boolean `true`, expected struct GatewayConf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(NodeSections, GatewaySouthForms) {
  constexpr std::string_view kNoMatch = "err: data did not match any variant of untagged enum GatewaySouthConf";
  struct Case {
    std::string_view south;
    std::string_view expected;
  };
  const Case cases[] = {
      {"'auto'", R"(ok: {"south":"auto"})"},
      {"{auto: null}", R"(ok: {"south":"auto"})"},
      {"'manual'", kNoMatch},
      {"{auto: 1}", kNoMatch},
      {"[]", R"(ok: {"south":[]})"},
      {"[{}]", R"(ok: {"south":[{"filters":null}]})"},
      {"[{filters: []}]", R"(ok: {"south":[{"filters":[]}]})"},
      {"[{filters: [{}]}]",
       R"(ok: {"south":[{"filters":[{"modes":null,"interfaces":null,"qids":null,"region_names":null,"negated":false}]}]})"},
      {"[{filters: [{modes: ['peer', 'router', 'peer'], qids: ['a1'], interfaces: ['eth0'], region_names: ['r'], "
       "negated: true}]}]",
       R"(ok: {"south":[{"filters":[{"modes":["router","peer"],"interfaces":["eth0"],"qids":["a1"],"region_names":["r"],"negated":true}]}]})"},
      {"[{filters: [{modes: []}]}]",
       R"(ok: {"south":[{"filters":[{"modes":[],"interfaces":null,"qids":null,"region_names":null,"negated":false}]}]})"},
      {"[{filters: [{interfaces: []}]}]", kNoMatch},
      {"[{filters: [{modes: 'peer'}]}]", kNoMatch},
      {"[{filters: [{zone: 1}]}]", kNoMatch},
      {"[{filters: [{qids: ['A1']}]}]", kNoMatch},
      {"[{filters: [{region_names: ['']}]}]", kNoMatch},
      {"[{filters: [{region_names: ['123456789012345678901234567890123']}]}]", kNoMatch},
      {"[{filter: []}]", kNoMatch},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<GatewayConf>(fmt::format("{{south: {}}}", c.south)), c.expected) << c.south;
}

TEST(NodeSections, TypedValuesAndPathAccess) {
  auto g = testing::read_ok<GatewayConf>("{south: [{filters: [{modes: ['client'], qids: ['a1', 'b2']}]}]}");
  ASSERT_TRUE(g.south.has_value());
  const auto& entries = std::get<std::vector<GatewayExplicitSouthConf>>(*g.south);
  ASSERT_EQ(entries.size(), 1u);
  const GatewayFiltersConf& f = entries[0].filters->at(0);
  EXPECT_TRUE(f.modes->matches(WhatAmI::Client));
  EXPECT_FALSE(f.modes->matches(WhatAmI::Peer));
  EXPECT_EQ(f.qids->size(), 2u);
  EXPECT_EQ(to_value(g).dump(),
            R"({"south":[{"filters":[{"interfaces":null,"modes":["client"],"negated":false,"qids":["a1","b2"],"region_names":null}]}]})");

  AdminSpaceConf a;
  EXPECT_EQ(insert_outcome(a, "permissions/write", "true"), "ok");
  EXPECT_EQ(insert_outcome(a, "permissions/read", "null"), "invalid type: unit value, expected a boolean");
  EXPECT_EQ(lookup(a, "permissions"), R"({"read":true,"write":true})");

  PluginsLoading p;
  EXPECT_EQ(insert_outcome(p, "search_dirs", "[{kind: 'current_exe_parent'}]"), "ok");
  EXPECT_EQ(lookup(p, "search_dirs"), R"([{"kind":"current_exe_parent"}])");
  EXPECT_EQ(insert_outcome(p, "search_dirs/0", "'/x'"), "unknown key");

  TimestampingConf t = testing::read_ok<TimestampingConf>("{enabled: {peer: true}}");
  EXPECT_EQ(for_mode(t.enabled, WhatAmI::Peer), true);
  EXPECT_EQ(for_mode(t.enabled, WhatAmI::Router), std::nullopt);
}

}  // namespace
}  // namespace node_sections_test
}  // namespace qurel::config
