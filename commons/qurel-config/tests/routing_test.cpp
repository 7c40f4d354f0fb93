#include "config_test_util.hpp"

#include <qurel/config/sections/aggregation.hpp>
#include <qurel/config/sections/routing.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qurel::config {
namespace routing_test {
namespace {

using testing::insert_outcome;
using testing::lookup;

constexpr std::string_view kPfbWarning =
    "`routing.router.peers_failover_brokering` is deprecated and has no effect; please remove it from your "
    "configuration";
constexpr std::string_view kPeerWarning =
    "routing.peer.mode` and `routing.peer.linkstate` are deprecated and have no effect; please remove them from "
    "your configuration";

struct Warnings {
  std::size_t pfb = 0;
  std::size_t peer = 0;
  bool operator==(const Warnings&) const = default;
};

Warnings count(const log::CaptureSink& sink) {
  Warnings w;
  for (const auto& l : sink.lines()) {
    if (l.target != "qurel_config" || l.level != log::Level::warn) continue;
    w.pfb += l.text == kPfbWarning;
    w.peer += l.text == kPeerWarning;
  }
  return w;
}

std::string outcome(std::string_view text) {
  auto r = read_record_text<RoutingConf>(text);
  return r ? "ok: " + write_text(*r) : "err: " + r.error().message;
}

constexpr std::string_view kDefaultRouting =
    R"(ok: {"router":{"linkstate":{"transport_weights":[]}},"interests":{"timeout":null}})";

TEST(RoutingConfig, DeprecatedKeysWarnOnceAreStoredButNeverWritten) {
  struct Case {
    std::string_view text;
    std::string_view expected;
    Warnings warnings;
    std::string_view path = {};     // read back after a successful read
    std::string_view stored = {};
  };
  const Case cases[] = {
      {"{peer: {mode: 'router', linkstate: {}}}", kDefaultRouting, {0, 1}, "peer", R"({"linkstate":{},"mode":"router"})"},
      {"{peer: null}", kDefaultRouting, {0, 1}, "peer", "null"},
      {"{}", kDefaultRouting, {0, 0}, "peer", "null"},
      {"[{}, null, {timeout: 100}]",
       R"(ok: {"router":{"linkstate":{"transport_weights":[]}},"interests":{"timeout":100}})", {0, 1}},
      {"{router: {peers_failover_brokering: true}}", kDefaultRouting, {1, 0}, "router/peers_failover_brokering",
       "true"},
      {"{router: [false]}", kDefaultRouting, {1, 0}, "router/peers_failover_brokering", "false"},
      {"{router: {peers_failover_brokering: null}}", kDefaultRouting, {1, 0}, "router/peers_failover_brokering",
       "null"},
      {"{router: {peers_failover_brokering: 'yes'}}", "err: invalid type: string \"yes\", expected a boolean",
       {1, 0}},
      {"{peer: 1, peer: 2}", "err: duplicate field `peer`", {0, 1}},
      {"[null]", "err: invalid type: unit value, expected struct RouterRoutingConf", {0, 0}},
      {"{interests: {timeout: 1}, interests: {timeout: 2}}", "err: duplicate field `interests`", {0, 0}},
      {"{interests: {timeout: 0}}",
       R"(ok: {"router":{"linkstate":{"transport_weights":[]}},"interests":{"timeout":0}})", {0, 0}},
      {"true", "err: invalid type: boolean `true`, expected struct RoutingConf", {0, 0}},
      {"{peers: {}}", "err: unknown field `peers`, expected one of `router`, `peer`, `interests`", {0, 0}},
  };
  for (const auto& c : cases) {
    log::CaptureSink sink;
    EXPECT_EQ(outcome(c.text), c.expected) << c.text;
    EXPECT_EQ(count(sink), c.warnings) << c.text;
    if (!c.path.empty()) {
      EXPECT_EQ(lookup(testing::read_ok<RoutingConf>(c.text), c.path), c.stored) << c.text;
    }
  }
}

TEST(RoutingConfig, DeprecatedKeysByPath) {
  RoutingConf r;
  {
    log::CaptureSink sink;
    EXPECT_EQ(insert_outcome(r, "peer/mode", "'router'"), "unknown key");
    EXPECT_EQ(count(sink), (Warnings{0, 0}));
  }
  {
    log::CaptureSink sink;
    EXPECT_EQ(insert_outcome(r, "router/peers_failover_brokering", "3"),
              "invalid type: integer `3`, expected a boolean");
    EXPECT_EQ(insert_outcome(r, "router/peers_failover_brokering", "true"), "ok");
    EXPECT_EQ(insert_outcome(r, "peer", "[1, {b: 2, a: 1}]"), "ok");
    EXPECT_EQ(count(sink), (Warnings{2, 1}));
  }
  EXPECT_EQ(lookup(r, "router/peers_failover_brokering"), "true");
  EXPECT_EQ(lookup(r, "peer"), R"([1,{"a":1,"b":2}])");
  EXPECT_EQ(write_text(r), R"({"router":{"linkstate":{"transport_weights":[]}},"interests":{"timeout":null}})");
  EXPECT_FALSE(to_value(r).contains("peer"));
  EXPECT_EQ(debug_string(r.router),
            "RouterRoutingConf { peers_failover_brokering: DeprecatedPeersFailoverBrokering(Some(true)), "
            "linkstate: LinkstateConf { transport_weights: [] } }");
}

TEST(RoutingConfig, TransportWeights) {
  struct Case {
    std::string_view weight;  // one element of the list
    std::string_view expected;
  };
  const Case cases[] = {
      {"{dst_qid: 'a1b2', weight: 5}", R"([{"dst_qid":"a1b2","weight":5}])"},
      {"['a1b2', 5, 'ignored']", R"([{"dst_qid":"a1b2","weight":5}])"},
      {"{note: {any: [1]}, weight: 5, dst_qid: 'a1b2'}", R"([{"dst_qid":"a1b2","weight":5}])"},
      {"{dst_qid: 'a1b2', weight: 1.9}", R"([{"dst_qid":"a1b2","weight":1}])"},
      {"{dst_qid: 'a1b2', weight: 70000}", R"([{"dst_qid":"a1b2","weight":65535}])"},
      {"{dst_qid: 'a1b2', weight: 0}", "invalid value: integer `0`, expected a nonzero u16"},
      {"{dst_qid: 'a1b2', weight: -3}", "invalid value: integer `0`, expected a nonzero u16"},
      {"{dst_qid: 'a1b2', weight: 0.5}", "invalid value: integer `0`, expected a nonzero u16"},
      {"{dst_qid: 'a1b2', weight: NaN}", "invalid value: integer `0`, expected a nonzero u16"},
      {"{dst_qid: 'a1b2', weight: '5'}", "error parsing number"},
      {"{}", "missing field `dst_qid`"},
      {"{dst_qid: 'a1b2'}", "missing field `weight`"},
      {"{weight: 3}", "missing field `dst_qid`"},
      {"{weight: 3, weight: 4}", "duplicate field `weight`"},
      {"['a1b2']", "invalid length 1, expected struct TransportWeight with 2 elements"},
      {"[]", "invalid length 0, expected struct TransportWeight with 2 elements"},
      {"null", "invalid type: unit value, expected struct TransportWeight"},
  };
  for (const auto& c : cases) {
    RoutingConf r;
    auto e = insert_outcome(r, "router/linkstate/transport_weights", fmt::format("[{}]", c.weight));
    EXPECT_EQ(e == "ok" ? lookup(r, "router/linkstate/transport_weights") : e, c.expected) << c.weight;
  }
}

TEST(RoutingConfig, WeightListKeepsOrderAndRepeatsAndIsReplacedWhole) {
  RoutingConf r = testing::read_ok<RoutingConf>(
      "{router: {linkstate: {transport_weights: [['a1', 3], ['b2', 4], ['a1', 9]]}}}");
  ASSERT_EQ(r.router.linkstate.transport_weights.size(), 3u);
  EXPECT_EQ(r.router.linkstate.transport_weights[2].weight, 9);
  EXPECT_EQ(r.router.linkstate.transport_weights[2].dst_qid, r.router.linkstate.transport_weights[0].dst_qid);
  EXPECT_EQ(insert_outcome(r, "router/linkstate/transport_weights/0", "['c3', 1]"), "unknown key");
  EXPECT_EQ(lookup(r, "router/linkstate/transport_weights/0"), "NoMatchingKey");
  EXPECT_EQ(insert_outcome(r, "router/linkstate", "{comment: 1}"),
            "unknown field `comment`, expected `transport_weights`");
  EXPECT_EQ(r.router.linkstate.transport_weights.size(), 3u);
  EXPECT_EQ(insert_outcome(r, "router", "{}"), "ok");
  EXPECT_TRUE(r.router.linkstate.transport_weights.empty());
}

TEST(AggregationConfig, ReadsListsOfKeyExpressions) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"{}", R"(ok: {"subscribers":[],"publishers":[]})"},
      {"[['a/**', 'a/**']]", R"(ok: {"subscribers":["a/**","a/**"],"publishers":[]})"},
      {"{publishers: ['b/*/c'], subscribers: []}", R"(ok: {"subscribers":[],"publishers":["b/*/c"]})"},
      {"{subscribers: ['a//b']}", "err: Invalid Key Expr"},
      {"{subscribers: 'a/b'}", "err: invalid type: string \"a/b\", expected a sequence"},
      {"{queriers: []}", "err: unknown field `queriers`, expected `subscribers` or `publishers`"},
      {"null", "err: invalid type: unit value, expected struct AggregationConf"},
  };
  for (const auto& c : cases) {
    auto r = read_record_text<AggregationConf>(c.text);
    std::string got = r ? "ok: " + write_text(*r) : "err: " + r.error().message;
    EXPECT_TRUE(got.starts_with(c.expected)) << c.text << ": " << got;
  }
  AggregationConf a = testing::read_ok<AggregationConf>("{subscribers: ['x'], publishers: ['y']}");
  EXPECT_EQ(insert_outcome(a, "subscribers", "['z/1', 'z/2']"), "ok");
  EXPECT_EQ(lookup(a, "subscribers"), R"(["z/1","z/2"])");
  EXPECT_EQ(insert_outcome(a, "subscribers/0", "'w'"), "unknown key");
  EXPECT_EQ(insert_outcome(a, "", "{publishers: []}"), "unknown key");
  EXPECT_EQ(lookup(a, "publishers"), R"(["y"])");
}

}  // namespace
}  // namespace routing_test
}  // namespace qurel::config
