#include "config_test_util.hpp"

#include <qurel/config/sections/downsampling.hpp>
#include <qurel/config/sections/low_pass.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace interceptor_rules_test {
namespace {

using namespace qurel::config;
using namespace qurel::config::testing;

std::vector<DownsamplingItemConf> rule_sets(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto l = codec::List<codec::Record<DownsamplingItemConf>>::read(v ? *v : J5Value{}, {});
  EXPECT_TRUE(l.has_value()) << text << ": " << (l ? "" : l.error().message);
  return l ? *l : std::vector<DownsamplingItemConf>{};
}

std::size_t push_warnings(const qurel::log::CaptureSink& capture) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) {
    if (line.target == "qurel_config" && line.level == qurel::log::Level::warn &&
        line.text == "In 'downsampling/messages' configuration: 'push' is deprecated and may not be supported in future "
                     "versions, use 'put' and/or 'delete' instead") {
      ++n;
    }
  }
  return n;
}

constexpr std::string_view kRules = "rules: [{key_expr: 'demo/**', freq: 10}]";

TEST(DownsamplingItemConf, ReadsRuleSetsAndWritesEveryKey) {
  auto set = read_ok<DownsamplingItemConf>("{messages: ['put', 'put'], " + std::string(kRules) + "}");
  EXPECT_EQ(write_text(set), R"({"id":null,"interfaces":null,"link_protocols":null,"messages":["put","put"],)"
                             R"("rules":[{"key_expr":"demo/**","freq":10.0}],"flows":null})");
  EXPECT_EQ(read_ok<DownsamplingItemConf>("[null, null, null, ['put', 'put'], [['demo/**', 10]], null]"), set);
  EXPECT_EQ(read_ok<DownsamplingItemConf>("{interfaces: null, messages: ['put', 'put'], " + std::string(kRules) + "}"), set);

  auto full = read_ok<DownsamplingItemConf>(R"({id: 'a', interfaces: ['lo'], link_protocols: ['udp'], messages: ['reply'],
      rules: [{key_expr: 'x', freq: 0.5}, {freq: 1e3, key_expr: 'y/*'}], flows: ['ingress', 'egress']})");
  EXPECT_EQ(read_ok<DownsamplingItemConf>(write_text(full)), full);
  EXPECT_EQ(to_value(full).dump(), R"({"flows":["ingress","egress"],"id":"a","interfaces":["lo"],"link_protocols":["udp"],)"
                                   R"("messages":["reply"],"rules":[{"freq":0.5,"key_expr":"x"},{"freq":1000.0,"key_expr":"y/*"}]})");

  // Any frequency is stored; whoever derives an interval from it must cope.
  const std::vector<std::pair<std::string, double>> freqs = {
      {"0", 0.0}, {"-2.5", -2.5}, {"Infinity", std::numeric_limits<double>::infinity()}, {"1e3", 1000.0}};
  for (const auto& [text, freq] : freqs) {
    auto r = read_ok<DownsamplingRuleConf>("{key_expr: 'a', freq: " + text + "}");
    EXPECT_EQ(r.freq, freq) << text;
  }
  auto nan = read_ok<DownsamplingRuleConf>("{key_expr: 'a', freq: NaN}");
  EXPECT_TRUE(std::isnan(nan.freq));
  EXPECT_EQ(write_text(nan), R"({"key_expr":"a","freq":null})");
}

TEST(DownsamplingItemConf, ReadingRefusals) {
  const std::string rules(kRules);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `messages`"},
      {"{messages: ['put']}", "missing field `rules`"},
      {"{messages: ['put'], rules: [{}]}", "missing field `key_expr`"},
      {"{messages: ['put'], rules: [{key_expr: 'a'}]}", "missing field `freq`"},
      {"{messages: [], " + rules + "}", "Given collection was empty"},
      {"{messages: ['put'], rules: []}", "Given collection was empty"},
      {"{messages: ['put'], " + rules + ", flows: []}", "Given collection was empty"},
      {"{messages: null, " + rules + "}", "invalid type: unit value, expected a sequence"},
      {"{messages: ['Put'], " + rules + "}", "unknown variant `Put`, expected one of `delete`, `push`, `put`, `query`, `reply`"},
      {"{messages: ['put'], " + rules + ", filters: 1}",
       "unknown field `filters`, expected one of `id`, `interfaces`, `link_protocols`, `messages`, `rules`, `flows`"},
      {"{messages: ['put'], rules: [{key_expr: 'a', freq: 1, rate: 2}]}", "unknown field `rate`, expected `key_expr` or `freq`"},
      {"{messages: ['put'], rules: [{key_expr: 'a', freq: '10'}]}", "error parsing number"},
      {"{messages: ['put'], rules: [{key_expr: 'a', freq: 1e999}]}", "error parsing number: too large"},
      {"{messages: ['put'], rules: [{key_expr: 'a/', freq: 1}]}",
       "Invalid Key Expr `a/`: empty chunks are forbidden, as well as leading and trailing slashes"},
      {"{messages: ['put'], rules: [['a']]}", "invalid length 1, expected struct DownsamplingRuleConf with 2 elements"},
      {"{messages: ['put'], rules: [null]}", "invalid type: unit value, expected struct DownsamplingRuleConf"},
      {"{id: 'a', id: 'b', messages: ['put'], " + rules + "}", "duplicate field `id`"},
      {"[null, null, null, ['put'], [['a', 1]]]", "invalid length 5, expected struct DownsamplingItemConf with 6 elements"},
      {"'put'", "invalid type: string \"put\", expected struct DownsamplingItemConf"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_outcome<DownsamplingItemConf>(text), message) << text;

  // An empty optional list is placed at itself; an empty required one at its rule set.
  auto flows = read_record_text<DownsamplingItemConf>("{messages: ['put'], " + rules + ",\n  flows: []}");
  ASSERT_FALSE(flows.has_value());
  EXPECT_EQ(flows.error().position(), (Position{2, 10}));
  auto messages = read_record_text<DownsamplingItemConf>("  {" + rules + ",\n  messages: []}");
  ASSERT_FALSE(messages.has_value());
  EXPECT_EQ(messages.error().position(), (Position{1, 3}));
}

TEST(DownsamplingItemConf, ACopyOutlivesItsSource) {
  auto source = std::make_unique<DownsamplingItemConf>(
      read_ok<DownsamplingItemConf>("{id: 'cam', interfaces: ['eth0'], messages: ['put'], rules: [{key_expr: 'cam/**', freq: 30}]}"));
  const std::string written = write_text(*source);
  DownsamplingItemConf copy = *source;
  EXPECT_EQ(copy, *source);
  source.reset();
  EXPECT_EQ(write_text(copy), written);
}

TEST(DownsamplingItemConf, EveryRuleSetListingPushWarnsOnce) {
  qurel::log::CaptureSink capture;
  validate_downsampling(rule_sets("[{messages: ['push', 'push', 'put'], " + std::string(kRules) + "}, {messages: ['put'], " +
                                  std::string(kRules) + "}, {messages: ['delete', 'push'], " + std::string(kRules) + "}]"));
  EXPECT_EQ(push_warnings(capture), 2u);

  qurel::log::CaptureSink quiet;
  validate_downsampling(rule_sets("[{messages: ['put', 'delete'], " + std::string(kRules) + "}]"));
  validate_downsampling({});
  EXPECT_EQ(push_warnings(quiet), 0u);
}

TEST(LowPassFilterConf, ReadsRuleSetsAndRefusesWhatIsNotOne) {
  auto set = read_ok<LowPassFilterConf>("{messages: ['put', 'put'], key_exprs: ['a/**'], size_limit: 1500.9}");
  EXPECT_EQ(set.size_limit, 1500u);
  EXPECT_EQ(write_text(set), R"({"id":null,"interfaces":null,"link_protocols":null,"flows":null,"messages":["put","put"],)"
                             R"("key_exprs":["a/**"],"size_limit":1500})");
  EXPECT_EQ(read_ok<LowPassFilterConf>("[null, null, null, null, ['put', 'put'], ['a/**'], 1500]"), set);
  EXPECT_EQ(read_ok<LowPassFilterConf>("{messages: ['reply'], key_exprs: ['a'], size_limit: -1}").size_limit, 0u);
  auto full = read_ok<LowPassFilterConf>(
      "{id: 'big', interfaces: ['wlan0'], link_protocols: ['ws'], flows: ['egress'], messages: ['query'], key_exprs: ['a', 'b/*'], size_limit: 0}");
  EXPECT_EQ(read_ok<LowPassFilterConf>(write_text(full)), full);

  const std::string tail = ", key_exprs: ['a'], size_limit: 1}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `messages`"},
      {"{messages: ['put']}", "missing field `key_exprs`"},
      {"{messages: ['put'], key_exprs: ['a']}", "missing field `size_limit`"},
      {"{messages: ['push']" + tail, "unknown variant `push`, expected one of `put`, `delete`, `query`, `reply`"},
      {"{messages: ['Put']" + tail, "unknown variant `Put`, expected one of `put`, `delete`, `query`, `reply`"},
      {"{messages: []" + tail, "Given collection was empty"},
      {"{messages: ['put'], key_exprs: [], size_limit: 1}", "Given collection was empty"},
      {"{interfaces: [], messages: ['put']" + tail, "Given collection was empty"},
      {"{messages: ['put'], key_exprs: ['a'], size_limit: '1'}", "error parsing number"},
      {"{messages: ['put'], key_exprs: ['a'], size_limit: null}", "error parsing number"},
      {"{messages: ['put'], key_exprs: null, size_limit: 1}", "invalid type: unit value, expected a sequence"},
      {"{messages: ['put'], key_exprs: ['a//b'], size_limit: 1}",
       "Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading and trailing slashes"},
      {"{messages: ['put']" + tail.substr(0, tail.size() - 1) + ", limit: 1}",
       "unknown field `limit`, expected one of `id`, `interfaces`, `link_protocols`, `flows`, `messages`, `key_exprs`, `size_limit`"},
      {"[null, null, null, null, ['put'], ['a']]", "invalid length 6, expected struct LowPassFilterConf with 7 elements"},
      {"5", "invalid type: integer `5`, expected struct LowPassFilterConf"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_outcome<LowPassFilterConf>(text), message) << text;
}

}  // namespace
}  // namespace interceptor_rules_test
