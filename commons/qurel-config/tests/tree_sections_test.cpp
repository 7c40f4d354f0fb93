// The scouting, timestamping, routing, aggregation and gateway sections and the node id as
// the whole tree reaches them: default reads, path insertion from the root, export.
#include "tree_helpers.hpp"

#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tree_sections_test {
namespace {

using namespace tree_test;
namespace log = qurel::log;

std::string json5_err(std::string_view message, int line = 1, int col = 1) {
  return fmt::format(R"(Json5Err(ReadError {{ message: "{}", line: {}, col: {} }}))", message, line, col);
}

std::size_t warnings(const log::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& l : sink.lines()) n += l.target == "qurel_config" && l.level == log::Level::warn;
  return n;
}

TEST(TreeSections, DefaultReads) {
  Config c;
  EXPECT_EQ(lookup(c, "scouting"),
            R"({"timeout":null,"delay":null,"multicast":{"enabled":null,"address":null,"interface":null,"ttl":null,)"
            R"("autoconnect":null,"autoconnect_strategy":null,"listen":null},"gossip":{"enabled":null,)"
            R"("multihop":null,"target":null,"autoconnect":null,"autoconnect_strategy":null}})");
  EXPECT_EQ(lookup(c, "timestamping"), R"({"enabled":null,"drop_future_timestamp":null})");
  EXPECT_EQ(lookup(c, "routing"), R"({"router":{"linkstate":{"transport_weights":[]}},"interests":{"timeout":null}})");
  EXPECT_EQ(lookup(c, "aggregation"), R"({"subscribers":[],"publishers":[]})");
  EXPECT_EQ(lookup(c, "gateway"), R"({"south":null})");
  // The export holds the same forms.
  const auto out = c.to_ordered_json();
  for (std::string_view key : {"scouting", "timestamping", "routing", "aggregation", "gateway"}) {
    EXPECT_EQ(out[std::string(key)].dump(), lookup(c, key)) << key;
  }
}

TEST(TreeSections, Scouting) {
  Config c;
  ASSERT_EQ(insert(c, "scouting/gossip/autoconnect_strategy", "'greater-qid'"), "ok");
  EXPECT_EQ(lookup(c, "scouting/gossip/autoconnect_strategy"), R"("greater-qid")");
  EXPECT_EQ(insert(c, "scouting/gossip/autoconnect_strategy", "'greater'"),
            json5_err("unknown variant `greater`, expected `always` or `greater-qid`"));
  ASSERT_EQ(insert(c, "scouting/multicast/autoconnect", "{peer: ['router', 'peer']}"), "ok");
  EXPECT_EQ(lookup(c, "scouting/multicast/autoconnect"), R"({"peer":["router","peer"]})");
  const auto& autoconnect = *c.scouting.multicast.autoconnect;
  EXPECT_FALSE(qurel::config::for_mode(autoconnect, qurel::protocol::WhatAmI::Router).has_value());
  EXPECT_FALSE(qurel::config::for_mode(autoconnect, qurel::protocol::WhatAmI::Client).has_value());
  ASSERT_EQ(insert(c, "scouting/multicast/address", "'224.0.0.224:7446'"), "ok");
  EXPECT_EQ(c.to_ordered_json()["scouting"]["multicast"]["address"], "224.0.0.224:7446");
}

TEST(TreeSections, TransportWeights) {
  struct Case {
    std::string_view weights;
    std::string outcome;  // the stored list, or the insertion error
  };
  const std::string nonzero = json5_err("invalid value: integer `0`, expected a nonzero u16", 1, 2);
  const Case cases[] = {
      {"[{dst_qid: 'a1', weight: 0}]", nonzero},
      {"[{dst_qid: 'a1', weight: -3}]", nonzero},
      {"[{dst_qid: 'a1', weight: 0.5}]", nonzero},
      {"[{dst_qid: 'a1', weight: NaN}]", nonzero},
      {"[{dst_qid: 'a1', weight: 1.9}]", R"([{"dst_qid":"a1","weight":1}])"},
      {"[{dst_qid: 'a1', weight: 70000}]", R"([{"dst_qid":"a1","weight":65535}])"},
      {"[{dst_qid: 'a1', weight: 2, note: {any: 'thing'}}]", R"([{"dst_qid":"a1","weight":2}])"},
      {"[{}]", json5_err("missing field `dst_qid`", 1, 2)},
      {"[{weight: 2}]", json5_err("missing field `dst_qid`", 1, 2)},
      {"[{dst_qid: 'a1'}]", json5_err("missing field `weight`", 1, 2)},
      {"[['a1']]", json5_err("invalid length 1, expected struct TransportWeight with 2 elements", 1, 2)},
      {"[['a1', 5, 'extra']]", R"([{"dst_qid":"a1","weight":5}])"},
      {"[['a1', 5], {dst_qid: 'a1', weight: 6}]", R"([{"dst_qid":"a1","weight":5},{"dst_qid":"a1","weight":6}])"},
  };
  for (const Case& k : cases) {
    Config c;
    std::string got = insert(c, "routing/router/linkstate/transport_weights", k.weights);
    if (got == "ok") got = lookup(c, "routing/router/linkstate/transport_weights");
    EXPECT_EQ(got, k.outcome) << k.weights;
  }
  Config c;
  EXPECT_EQ(insert(c, "routing/router/linkstate", "{transport_weights: [], comment: 1}"),
            json5_err("unknown field `comment`, expected `transport_weights`", 1, 25));
}

TEST(TreeSections, DeprecatedRoutingKeys) {
  {
    log::CaptureSink sink;
    Config c;
    ASSERT_EQ(insert(c, "routing", "{peer: {mode: 'router', linkstate: {}}}"), "ok");
    EXPECT_EQ(warnings(sink), 1u);
    EXPECT_EQ(lookup(c, "routing/peer"), R"({"linkstate":{},"mode":"router"})");
    EXPECT_EQ(lookup(c, "routing").find("peer"), std::string::npos);
    EXPECT_FALSE(c.to_ordered_json()["routing"].contains("peer"));
  }
  {
    log::CaptureSink sink;
    Config c;
    EXPECT_EQ(insert(c, "routing/router/peers_failover_brokering", "'yes'"),
              json5_err("invalid type: string \\\"yes\\\", expected a boolean"));
    EXPECT_EQ(warnings(sink), 1u);
    EXPECT_EQ(insert(c, "routing/peer/mode", "'router'"), R"(Str("unknown key"))");
    EXPECT_EQ(warnings(sink), 1u);
  }
  {
    log::CaptureSink sink;
    Config c = read_ok("{routing: [{}, null, {timeout: 100}]}");
    EXPECT_EQ(warnings(sink), 1u);
    EXPECT_EQ(lookup(c, "routing/interests/timeout"), "100");
    EXPECT_EQ(lookup(c, "routing/router"), lookup(Config{}, "routing/router"));
  }
}

TEST(TreeSections, Aggregation) {
  Config c;
  ASSERT_EQ(insert(c, "aggregation/subscribers", "['a/**', 'a/**']"), "ok");
  const std::string before = c.to_json_text();
  const std::string not_canon = insert(c, "aggregation/subscribers", "['**/**']");
  EXPECT_TRUE(not_canon.starts_with("Json5Err(")) << not_canon;
  EXPECT_NE(not_canon.find("`**/**` must be replaced by `**` to reach canon-form"), std::string::npos) << not_canon;
  EXPECT_EQ(insert(c, "aggregation", "{subscribers: [5]}"), json5_err("invalid type: integer `5`, expected a string", 1, 16));
  EXPECT_EQ(c.to_json_text(), before);
  ASSERT_EQ(insert(c, "aggregation/publishers", "['p/1']"), "ok");
  ASSERT_EQ(insert(c, "aggregation/publishers", "['p/2']"), "ok");
  EXPECT_EQ(lookup(c, "aggregation"), R"({"subscribers":["a/**","a/**"],"publishers":["p/2"]})");
}

TEST(TreeSections, Gateway) {
  struct Case {
    std::string_view value;
    std::string outcome;
  };
  const std::string untagged = json5_err("data did not match any variant of untagged enum GatewaySouthConf", 1, 9);
  const Case cases[] = {
      {"{south: 'auto'}", R"({"south":"auto"})"},
      {"{south: {auto: null}}", R"({"south":"auto"})"},
      {"{south: []}", R"({"south":[]})"},
      {"{south: [{}]}", R"({"south":[{"filters":null}]})"},
      {"{south: [{filters: []}]}", R"({"south":[{"filters":[]}]})"},
      {"{south: [{filters: [{modes: ['peer', 'router', 'peer']}]}]}",
       R"({"south":[{"filters":[{"modes":["router","peer"],"interfaces":null,"qids":null,"region_names":null,"negated":false}]}]})"},
      {"{south: [{filters: [{interfaces: []}]}]}", untagged},
      {"{south: [{filters: [{color: 'red'}]}]}", untagged},
      {"{south: 'manual'}", untagged},
      {"{}", R"({"south":null})"},
  };
  for (const Case& k : cases) {
    Config c;
    std::string got = insert(c, "gateway", k.value);
    if (got == "ok") got = lookup(c, "gateway");
    EXPECT_EQ(got, k.outcome) << k.value;
  }
  Config c;
  EXPECT_EQ(insert(c, "gateway/south", "'auto'"), R"(Str("unknown key"))");
  EXPECT_EQ(lookup(c, "gateway/south"), "NoMatchingKey");
}

TEST(TreeSections, NodeId) {
  Config c;
  EXPECT_EQ(insert(c, "id", "'aB'"),
            json5_err("Invalid id: aB - uppercase hexadecimal is not accepted, use lowercase"));
  EXPECT_EQ(insert(c, "id", "5"), json5_err("invalid type: integer `5`, expected An hex string of 1-16 bytes"));
  EXPECT_FALSE(c.id.has_value());
  ASSERT_EQ(insert(c, "id", "'ab'"), "ok");
  EXPECT_EQ(lookup(c, "id"), R"("ab")");
  EXPECT_EQ(c.display().find(R"("id":"ab")") != std::string::npos, true);
}

}  // namespace
}  // namespace tree_sections_test
