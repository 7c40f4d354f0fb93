#include "tree_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace config_root_test {
namespace {

using namespace tree_test;

constexpr std::string_view kRootKeys =
    "one of `id`, `metadata`, `mode`, `region_name`, `gateway`, `connect`, `listen`, `open`, `scouting`, "
    "`timestamping`, `queries_default_timeout`, `routing`, `aggregation`, `qos`, `transport`, `adminspace`, "
    "`namespace`, `downsampling`, `access_control`, `low_pass_filter`, `stats`, `plugins_loading`, `plugins`";

TEST(ConfigRoot, EmptyFormsReadAsTheDefaultTree) {
  const std::string defaults = Config{}.to_json_text();
  for (std::string_view text : {"{}", "[]", "[null, null, null]", "// nothing but a comment\n{}"}) {
    EXPECT_EQ(read_ok(text).to_json_text(), defaults) << text;
  }
  // A short array sets the keys it reaches, in declared order.
  Config c = read_ok(R"([null, {"a": 1}, "client"])");
  EXPECT_EQ(lookup(c, "metadata"), R"({"a":1})");
  EXPECT_EQ(lookup(c, "mode"), R"("client")");
  EXPECT_EQ(lookup(c, "listen"), lookup(Config{}, "listen"));
  // Elements past the 23rd are ignored.
  nlohmann::json values = nlohmann::json::array();
  const nlohmann::ordered_json exported = Config{}.to_ordered_json();
  for (const auto& [key, value] : exported.items()) values.push_back(nlohmann::json::parse(value.dump()));
  ASSERT_EQ(values.size(), 23u);
  values[2] = "router";
  values.push_back("not read");
  values.push_back(nullptr);
  Config long_form = read_ok(values.dump());
  EXPECT_EQ(long_form.mode, qurel::protocol::WhatAmI::Router);
  long_form.mode.reset();
  EXPECT_EQ(long_form.to_json_text(), defaults);
}

TEST(ConfigRoot, UnknownTopLevelKeyListsAllKeys) {
  EXPECT_EQ(read_outcome("{\n  mode: 'peer',\n  Mode: 'peer'\n}"),
            fmt::format("unknown field `Mode`, expected {} @3:3", kRootKeys));
  EXPECT_EQ(read_outcome("{mode: 'peer', mode: 'client'}"), "duplicate field `mode` @1:1");
  EXPECT_EQ(read_outcome("5"), "invalid type: integer `5`, expected struct Config @1:1");
}

// One broken value per section at least: the message and where it is reported.
TEST(ConfigRoot, BrokenOneLinersGiveMessageAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"{id: 5}", "invalid type: integer `5`, expected An hex string of 1-16 bytes @1:6"},
      {"{metadata: 99999999999999999999}", "error parsing integer @1:12"},
      {"{mode: true}", "invalid type: boolean `true`, expected either 'router', 'peer' or 'client' @1:8"},
      {"{region_name: 5}", "invalid type: integer `5`, expected a string @1:15"},
      {"{gateway: []}", "invalid length 0, expected struct GatewayConf with 1 element @1:11"},
      {"{connect: {timeout_ms: 'x'}}", "invalid type: string \"x\", expected i64 or mode dependent i64 @1:24"},
      {"{listen: {endpoints: 5}}",
       "invalid type: integer `5`, expected list of endpoints or mode dependent list of endpoints @1:22"},
      {"{open: {return_conditions: {declares: 1}}}", "invalid type: integer `1`, expected a boolean @1:39"},
      {"{scouting: {multicast: {ttl: 'x'}}}", "error parsing number @1:30"},
      {"{timestamping: {enabled: 5}}", "invalid type: integer `5`, expected bool or mode dependent bool @1:26"},
      {"{queries_default_timeout: '5'}", "error parsing number @1:27"},
      {"{routing: true}", "invalid type: boolean `true`, expected struct RoutingConf @1:11"},
      {"{aggregation: {subscribers: [5]}}", "invalid type: integer `5`, expected a string @1:30"},
      {"{qos: {x: 1}}", "unknown field `x`, expected `publication` or `network` @1:8"},
      {"{transport: {link: {tx: {lease: 'a'}}}}", "error parsing number @1:33"},
      {"{adminspace: {enabled: null}}", "invalid type: unit value, expected a boolean @1:24"},
      {"{namespace: 'a/**'}", "nonwild_keyexpr can not contain any wild chunks @1:13"},
      {"{downsampling: [{}]}", "missing field `messages` @1:17"},
      {"{access_control: {enabled: 1}}", "invalid type: integer `1`, expected a boolean @1:28"},
      {"{low_pass_filter: 5}", "invalid type: integer `5`, expected a sequence @1:19"},
      {"{stats: {filters: 5}}", "invalid type: integer `5`, expected a sequence @1:19"},
      {"{plugins_loading: {search_dirs: 5}}", "invalid type: integer `5`, expected a sequence @1:33"},
      {"{plugins: {p: 99999999999999999999}}", "error parsing integer @1:15"},
      {"{\n  mode: 'peer',\n  // the start delay\n  scouting: {delay: 'x'},\n}", "error parsing number @4:21"},
      {"{mode: 'peer'", "expected `,` or `}`, found end of input @1:14"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

TEST(ConfigRoot, KeysTheRootReadsItself) {
  struct Case {
    std::string_view text;
    std::string_view outcome;  // "ok: <path read>" or the refusal
    std::string_view path = {};
  };
  const std::string name32(32, 'r');
  const std::string name33(33, 'r');
  const std::string ok32 = fmt::format(R"({{region_name: "{}"}})", name32);
  const std::string bad33 = fmt::format(R"({{region_name: "{}"}})", name33);
  const std::string quoted32 = fmt::format(R"(ok: "{}")", name32);
  const Case cases[] = {
      {"{mode: 'Router'}", "unknown variant `Router`, expected one of `router`, `peer`, `client` @1:8"},
      {"{mode: 1}", "invalid type: integer `1`, expected either 'router', 'peer' or 'client' @1:8"},
      {"{mode: 'client'}", R"(ok: "client")", "mode"},
      {"{mode: null}", "ok: null", "mode"},
      {ok32, quoted32, "region_name"},
      {bad33, "region names should be at most 32 bytes @1:15"},
      {"{region_name: ''}", "region names should be non-empty @1:15"},
      {"{namespace: 'a/b'}", R"(ok: "a/b")", "namespace"},
      {"{namespace: 'a/*'}", "nonwild_keyexpr can not contain any wild chunks @1:13"},
      {"{namespace: 5}", "invalid type: integer `5`, expected a string @1:13"},
      {"{queries_default_timeout: 2.9}", "ok: 2", "queries_default_timeout"},
      {"{queries_default_timeout: -1}", "ok: 0", "queries_default_timeout"},
      {"{queries_default_timeout: '5'}", "error parsing number @1:27"},
      {"{metadata: {a: 1, b: [true], a: 2}}", R"(ok: {"a":2,"b":[true]})", "metadata"},
      {"{plugins: 5}", "ok: 5", "plugins"},
      {"{plugins: {}}", "ok: {}", "plugins"},
      {"{id: '1f'}", R"(ok: "1f")", "id"},
  };
  for (const Case& c : cases) {
    std::string got = read_outcome(c.text);
    if (got == "ok") got = "ok: " + lookup(read_ok(c.text), c.path);
    EXPECT_EQ(got, c.outcome) << c.text;
  }
  // a//b is refused by the key-expression check itself, with its own message.
  std::string empty_chunk = read_outcome("{namespace: 'a//b'}");
  EXPECT_NE(empty_chunk.find("a//b"), std::string::npos) << empty_chunk;
  EXPECT_TRUE(empty_chunk.ends_with("@1:13")) << empty_chunk;
}

TEST(ConfigRoot, DefaultTreeHoldsTheSectionDefaults) {
  Config c;
  EXPECT_FALSE(c.id || c.mode || c.region_name || c.queries_default_timeout || c.namespace_);
  EXPECT_TRUE(c.metadata.is_null());
  EXPECT_EQ(lookup(c, "listen/endpoints"), R"({"router":["tcp/[::]:7447"],"peer":["tcp/[::]:0"]})");
  EXPECT_EQ(lookup(c, "connect/endpoints"), "[]");
  EXPECT_EQ(lookup(c, "adminspace"), R"({"enabled":false,"permissions":{"read":true,"write":false}})");
  EXPECT_EQ(lookup(c, "plugins"), "{}");
  EXPECT_EQ(c.plugins.validator(), nullptr);
  EXPECT_EQ(c, Config{});
}

// A copy is an independent value: changing it leaves the original alone.
TEST(ConfigRoot, CopiesAreIndependent) {
  Config a = read_ok("{mode: 'router', plugins: {p: {x: 1}}}");
  Config b = a;
  ASSERT_EQ(insert(b, "plugins/p/x", "2"), "ok");
  ASSERT_EQ(insert(b, "mode", "'client'"), "ok");
  EXPECT_EQ(lookup(a, "plugins/p/x"), "1");
  EXPECT_EQ(lookup(a, "mode"), R"("router")");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace config_root_test
