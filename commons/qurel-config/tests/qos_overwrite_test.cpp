#include "config_test_util.hpp"

#include <qurel/config/qos/overwrite.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qos_overwrite_test {
namespace {

using namespace qurel::config;
using namespace qurel::config::testing;

TEST(QosOverwrites, PriorityIsANameOrABoundedIncrement) {
  struct Case {
    std::string text;
    std::string outcome;  // the written form, or the refusal
  };
  const std::vector<Case> cases = {
      {"7", "7"},
      {"-7", "-7"},
      {"0", "0"},
      {"-2", "-2"},
      {"'data'", "\"data\""},
      {"8", "invalid priority increment (> +7)"},
      {"-8", "invalid priority increment (< -7)"},
      {"99999999999", "invalid priority increment (> +7)"},
      {"1.5", "invalid type: floating point `1.5`, expected priority string or increment integer"},
      {"1e0", "invalid type: floating point `1.0`, expected priority string or increment integer"},
      {"'1'", "unknown variant `1`, expected one of `real_time`, `interactive_high`, `interactive_low`, `data_high`, "
              "`data`, `data_low`, `background`"},
      {"{data: null}", "invalid type: map, expected priority string or increment integer"},
      {"true", "invalid type: boolean `true`, expected priority string or increment integer"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto r = read_record_text<QosOverwrites>("{priority: " + c.text + "}");
    std::string got;
    if (r) {
      codec::Optional<codec::PriorityUpdate>::write(got, r->priority);
    } else {
      got = r.error().message;
    }
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

TEST(QosOverwrites, ValueRecordsSkipUnknownKeysAndWriteEveryKey) {
  auto o = read_ok<QosOverwrites>("{congestion_control: 'block', priority: -3, reliabilty: 'x', note: [1]}");
  EXPECT_EQ(write_text(o), R"({"congestion_control":"block","priority":-3,"express":null})");
  EXPECT_EQ(debug_string(o), "QosOverwrites { congestion_control: Some(Block), priority: Some(Increment(-3)), express: None }");
  EXPECT_EQ(read_ok<QosOverwrites>("{}"), QosOverwrites{});
  EXPECT_EQ(read_ok<QosOverwrites>("[null, 'data', true]").priority, (PriorityUpdateConf{qos::PriorityConf::Data}));

  auto f = read_ok<QosFilter>("{priority: 'real_time', reliabilty: 5, express: false}");
  EXPECT_EQ(write_text(f), R"({"congestion_control":null,"priority":"real_time","express":false,"reliability":null})");
  EXPECT_EQ(to_value(f).dump(), R"({"congestion_control":null,"express":false,"priority":"real_time","reliability":null})");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[null, null]", "invalid length 2, expected struct QosOverwrites with 3 elements"},
      {"{express: true, express: true}", "duplicate field `express`"},
      {"null", "invalid type: unit value, expected struct QosOverwrites"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(read_outcome<QosOverwrites>(text), message) << text;
  EXPECT_EQ(read_outcome<QosFilter>("[null, null, null]"), "invalid length 3, expected struct QosFilter with 4 elements");
  EXPECT_EQ(read_outcome<QosFilter>("{priority: 3}"), "expected a string or an object");
}

TEST(ConfRange, BoundsAreOptionalUnsignedDecimals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..", ".."},
      {"..1024", "..1024"},
      {"512..", "512.."},
      {"+5..7", "5..7"},
      {"7..5", "7..5"},
      {"007..18446744073709551615", "7..18446744073709551615"},
      {"5", "invalid range"},
      {"", "invalid range"},
      {"-1..5", "invalid range bound"},
      {"5...7", "invalid range bound"},
      {"1..2..3", "invalid range bound"},
      {"+..5", "invalid range bound"},
      {"5..-", "invalid range bound"},
      {"++5..", "invalid range bound"},
      {" 5..7", "invalid range bound"},
      {"18446744073709551616..", "invalid range bound"},
  };
  for (const auto& [text, outcome] : cases) {
    auto r = ConfRange::parse(text);
    EXPECT_EQ(r ? r->to_string() : std::string(r.error()), outcome) << text;
    if (r) {
      EXPECT_EQ(ConfRange::parse(r->to_string()), r) << text;
    }
  }

  auto v = parse("5");
  ASSERT_TRUE(v.has_value());
  auto r = codec::Range::read(*v, v->pos);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected range string");
}

}  // namespace

namespace {

TEST(QosOverwriteItemConf, ReadsSelectorsAndWritesAllTenKeys) {
  auto minimal = read_ok<QosOverwriteItemConf>("{messages: ['put'], overwrite: {}}");
  EXPECT_EQ(minimal.overwrite, QosOverwrites{});
  EXPECT_FALSE(minimal.qos.has_value());
  EXPECT_EQ(write_text(minimal),
            R"({"id":null,"qids":null,"interfaces":null,"link_protocols":null,"messages":["put"],"key_exprs":null,)"
            R"("overwrite":{"congestion_control":null,"priority":null,"express":null},"flows":null,"qos":null,"payload_size":null})");

  auto full = read_ok<QosOverwriteItemConf>(R"({id: 'r1', qids: ['1a2b'], interfaces: ['eth0', 'eth0'],
      link_protocols: ['tcp', 'unixsock-stream'], messages: ['put', 'delete', 'query'], key_exprs: ['demo/**'],
      overwrite: {priority: 'data', express: true, misspelt: 1}, flows: ['egress'],
      qos: {reliabilty: 'x', reliability: 'reliable'}, payload_size: '+5..7'})");
  EXPECT_EQ(write_text(full),
            R"({"id":"r1","qids":["1a2b"],"interfaces":["eth0","eth0"],"link_protocols":["tcp","unixsock-stream"],)"
            R"("messages":["put","delete","query"],"key_exprs":["demo/**"],)"
            R"("overwrite":{"congestion_control":null,"priority":"data","express":true},"flows":["egress"],)"
            R"("qos":{"congestion_control":null,"priority":null,"express":null,"reliability":"reliable"},"payload_size":"5..7"})");
  EXPECT_EQ(read_ok<QosOverwriteItemConf>(write_text(full)), full);
  EXPECT_EQ(read_ok<QosOverwriteItemConf>("[null, null, null, null, ['query'], null, {}, null, null, '..']").payload_size,
            ConfRange{});
  EXPECT_EQ(read_ok<QosOverwriteItemConf>("{messages: ['put'], overwrite: {}, qos: null}"), minimal);
}

TEST(QosOverwriteItemConf, ReadingRefusals) {
  const std::string keys = "one of `id`, `qids`, `interfaces`, `link_protocols`, `messages`, `key_exprs`, `overwrite`, "
                           "`flows`, `qos`, `payload_size`";
  const std::string rule = "messages: ['put'], overwrite: {}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `messages`"},
      {"{messages: ['put']}", "missing field `overwrite`"},
      {"{overwrite: {}}", "missing field `messages`"},
      {"{" + rule + ", reliability: 1}", "unknown field `reliability`, expected " + keys},
      {"{" + rule + ", id: 'a', id: 'b'}", "duplicate field `id`"},
      {"{messages: [], overwrite: {}}", "Given collection was empty"},
      {"{" + rule + ", qids: []}", "Given collection was empty"},
      {"{" + rule + ", interfaces: []}", "Given collection was empty"},
      {"{" + rule + ", link_protocols: []}", "Given collection was empty"},
      {"{" + rule + ", key_exprs: []}", "Given collection was empty"},
      {"{" + rule + ", flows: []}", "Given collection was empty"},
      {"{messages: [null], overwrite: {}}", "expected a string or an object"},
      {"{messages: ['push'], overwrite: {}}", "unknown variant `push`, expected one of `put`, `delete`, `query`"},
      {"{messages: ['put'], overwrite: null}", "invalid type: unit value, expected struct QosOverwrites"},
      {"{" + rule + ", qos: 5}", "invalid type: integer `5`, expected struct QosFilter"},
      {"{" + rule + ", link_protocols: ['TCP']}", "unknown variant `TCP`, expected one of `tcp`, `udp`, `tls`, `quic`, "
                                                  "`serial`, `unixpipe`, `unixsock-stream`, `vsock`, `ws`"},
      {"{" + rule + ", flows: ['both']}", "unknown variant `both`, expected `egress` or `ingress`"},
      {"{" + rule + ", payload_size: 5}", "invalid type: integer `5`, expected range string"},
      {"{" + rule + ", payload_size: '1..2..3'}", "invalid range bound"},
      {"{" + rule + ", key_exprs: ['a/']}", "Invalid Key Expr `a/`: empty chunks are forbidden, as well as leading and trailing slashes"},
      {"[null, null, null, null, ['put'], null, {}, null, null]", "invalid length 9, expected struct QosOverwriteItemConf with 10 elements"},
      {"true", "invalid type: boolean `true`, expected struct QosOverwriteItemConf"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_outcome<QosOverwriteItemConf>(text), message) << text;
}

}  // namespace
}  // namespace qos_overwrite_test
