#include "config_test_util.hpp"

#include <qurel/config/sections/scouting.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qurel::config {
namespace scouting_test {
namespace {

using testing::insert_outcome;
using testing::lookup;

// "ok: <written section>" or "err: <message>".
std::string outcome(std::string_view text) {
  auto r = read_record_text<ScoutingConf>(text);
  return r ? "ok: " + write_text(*r) : "err: " + r.error().message;
}

constexpr std::string_view kMcastNull =
    R"("multicast":{"enabled":null,"address":null,"interface":null,"ttl":null,"autoconnect":null,)"
    R"("autoconnect_strategy":null,"listen":null})";
constexpr std::string_view kGossipNull =
    R"("gossip":{"enabled":null,"multihop":null,"target":null,"autoconnect":null,"autoconnect_strategy":null})";

std::string with_default_subrecords(std::string_view head) {
  return fmt::format("ok: {{{},{},{}}}", head, kMcastNull, kGossipNull);
}

TEST(ScoutingConfig, ReadsFormsAndNumbers) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", with_default_subrecords(R"("timeout":null,"delay":null)")},
      {"[]", with_default_subrecords(R"("timeout":null,"delay":null)")},
      {"[1000]", with_default_subrecords(R"("timeout":1000,"delay":null)")},
      {"[null, 250]", with_default_subrecords(R"("timeout":null,"delay":250)")},
      {"{timeout: 2.9, delay: -4}", with_default_subrecords(R"("timeout":2,"delay":0)")},
      {"{gossip: null}", "err: invalid type: unit value, expected struct GossipConf"},
      {"{multicast: true}", "err: invalid type: boolean `true`, expected struct ScoutingMulticastConf"},
      {"7", "err: invalid type: integer `7`, expected struct ScoutingConf"},
      {"{timeout: 1, timeout: 2}", "err: duplicate field `timeout`"},
      {"{multicast: {port: 7446}}",
       "err: unknown field `port`, expected one of `enabled`, `address`, `interface`, `ttl`, `autoconnect`, "
       "`autoconnect_strategy`, `listen`"},
      {"{gossip: {peers: 1}}",
       "err: unknown field `peers`, expected one of `enabled`, `multihop`, `target`, `autoconnect`, "
       "`autoconnect_strategy`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ScoutingConfig, MulticastSettings) {
  struct Case {
    std::string_view multicast;
    std::string expected;  // the written "multicast", or "err: ..."
  };
  const Case cases[] = {
      {"{address: '224.0.0.224:7446'}", R"("address":"224.0.0.224:7446")"},
      {"{address: '[ff02::1]:7446'}", R"("address":"[ff02::1]:7446")"},
      {"{address: '[FF02:0:0::1]:7446'}", R"("address":"[ff02::1]:7446")"},
      {"{address: '224.0.0.224'}", "err: invalid socket address syntax"},
      {"{address: 'ff02::1:7446'}", "err: invalid socket address syntax"},
      {"{address: '224.0.0.224:65536'}", "err: invalid socket address syntax"},
      {"{address: '224.0.0.224:+1'}", "err: invalid socket address syntax"},
      {"{address: '224.0.0:7446'}", "err: invalid socket address syntax"},
      {"{address: '[::1]7446'}", "err: invalid socket address syntax"},
      {"{address: 'localhost:7446'}", "err: invalid socket address syntax"},
      {"{address: 7446}", "err: invalid type: integer `7446`, expected socket address"},
      {"{address: null}", R"("address":null)"},
      {"{ttl: 300}", R"("ttl":300)"},
      {"{ttl: -1}", R"("ttl":0)"},
      {"{enabled: null}", R"("enabled":null)"},
      {"{enabled: true, enabled: true}", "err: duplicate field `enabled`"},
      {"{interface: 'auto'}", R"("interface":"auto")"},
      {"{autoconnect: {peer: ['router']}}", R"("autoconnect":{"peer":["router"]})"},
      {"{autoconnect_strategy: 'always'}", R"("autoconnect_strategy":"always")"},
      {"{autoconnect_strategy: 'Always'}", "err: unknown variant `Always`, expected `always` or `greater-qid`"},
      {"{listen: {router: false}}", R"("listen":{"router":false})"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(fmt::format("{{multicast: {}}}", c.multicast));
    if (c.expected.starts_with("err: ")) {
      EXPECT_EQ(got, c.expected) << c.multicast;
    } else {
      EXPECT_TRUE(got.starts_with("ok: ")) << c.multicast << ": " << got;
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.multicast << ": " << got;
    }
  }
}

TEST(ScoutingConfig, GossipTargetWithClientIsStoredAndStrategiesAreTyped) {
  auto s = testing::read_ok<ScoutingConf>(
      "{gossip: {target: ['router', 'client'], autoconnect_strategy: {peer: {to_router: 'greater-qid'}}}}");
  auto target = for_mode(s.gossip.target, WhatAmI::Router);
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(target->matches(WhatAmI::Client));
  ASSERT_TRUE(s.gossip.autoconnect_strategy.has_value());
  auto peer = for_mode(*s.gossip.autoconnect_strategy, WhatAmI::Peer);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(for_target(*peer, WhatAmI::Router), AutoConnectStrategy::GreaterQid);
  EXPECT_EQ(for_target(*peer, WhatAmI::Peer), std::nullopt);
  EXPECT_EQ(for_mode(*s.gossip.autoconnect_strategy, WhatAmI::Router), std::nullopt);
}

TEST(ScoutingConfig, PathAccess) {
  ScoutingConf s;
  EXPECT_EQ(insert_outcome(s, "gossip/autoconnect_strategy", "'greater-qid'"), "ok");
  EXPECT_EQ(lookup(s, "gossip/autoconnect_strategy"), R"("greater-qid")");
  EXPECT_EQ(insert_outcome(s, "gossip/autoconnect_strategy", "'greater'"),
            "unknown variant `greater`, expected `always` or `greater-qid`");
  EXPECT_EQ(lookup(s, "gossip/autoconnect_strategy"), R"("greater-qid")");
  EXPECT_EQ(insert_outcome(s, "multicast/address", "'239.1.2.3:7447'"), "ok");
  EXPECT_EQ(s.multicast.address, SocketAddress::parse("239.1.2.3:7447"));
  EXPECT_EQ(insert_outcome(s, "multicast", "{ttl: 4}"), "ok");
  EXPECT_EQ(s.multicast.address, std::nullopt);
  EXPECT_EQ(lookup(s, "multicast/ttl"), "4");
  EXPECT_EQ(insert_outcome(s, "multicast/ttl/x", "1"), "unknown key");
}

}  // namespace
}  // namespace scouting_test
}  // namespace qurel::config
