#include "tree_helpers.hpp"

#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace config_check_test {
namespace {

using namespace tree_test;
namespace log = qurel::log;

constexpr std::string_view kPushWarning =
    "In 'downsampling/messages' configuration: 'push' is deprecated and may not be supported in future versions, "
    "use 'put' and/or 'delete' instead";

std::size_t push_warnings(const log::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& l : sink.lines()) n += l.target == "qurel_config" && l.text == kPushWarning;
  return n;
}

constexpr std::string_view kPushItem = "{messages: ['push', 'push', 'put'], rules: [{key_expr: 'a', freq: 1}]}";

TEST(ConfigCheck, WholeTreeCheck) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"{}", true},
      {"{transport: {link: {tx: {queue: {size: {data: 0}}}}}}", false},
      {"{transport: {link: {tx: {queue: {size: {data: 17}}}}}}", false},
      {"{transport: {link: {tx: {queue: {size: {background: 1}}}}}}", true},
      {"{transport: {link: {tx: {queue: {size: {control: 16}}}}}}", true},
      {"{transport: {auth: {usrpwd: {user: 'u'}}}}", false},
      {"{transport: {auth: {usrpwd: {password: 'p'}}}}", false},
      {"{transport: {auth: {usrpwd: {user: 'u', password: 'p'}}}}", true},
      {"{transport: {auth: {usrpwd: {dictionary_file: 'f'}}}}", true},
      {"{transport: {link: {tx: {sequence_number_resolution: '64bit'}}}}", false},
      {"{transport: {link: {tx: {sequence_number_resolution: '8bit'}}}}", true},
      {"{transport: {unicast: {accept_source_share: 0}}}", false},
      {"{transport: {unicast: {accept_source_share: 101}}}", false},
      {"{transport: {unicast: {accept_source_share: 100}}}", true},
      {"{transport: {unicast: {accept_source_share: 1}}}", true},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ok(c.text).validate_rec(), c.valid) << c.text;
}

TEST(ConfigCheck, DownsamplingWarnsOncePerRuleSetAndNeverRefuses) {
  {
    log::CaptureSink sink;
    EXPECT_TRUE(read_ok(fmt::format("{{downsampling: [{}]}}", kPushItem)).validate_rec());
    EXPECT_EQ(push_warnings(sink), 1u);
  }
  {
    log::CaptureSink sink;
    EXPECT_TRUE(read_ok(fmt::format("{{downsampling: [{0}, {0}]}}", kPushItem)).validate_rec());
    EXPECT_EQ(push_warnings(sink), 2u);
  }
  {
    // A tree failing an earlier check stops before the downsampling check.
    log::CaptureSink sink;
    Config c = read_ok(fmt::format("{{transport: {{link: {{tx: {{sequence_number_resolution: '64bit'}}}}}}, "
                                   "downsampling: [{}]}}",
                                   kPushItem));
    EXPECT_FALSE(c.validate_rec());
    EXPECT_EQ(push_warnings(sink), 0u);
  }
  {
    // Reading warns nothing; the setter and the path insertion warn and store.
    log::CaptureSink sink;
    Config c = read_ok(fmt::format("{{downsampling: [{}]}}", kPushItem));
    EXPECT_EQ(push_warnings(sink), 0u);
    std::vector<qurel::config::DownsamplingItemConf> items = c.downsampling;
    c.downsampling.clear();
    c.set_downsampling(items);
    EXPECT_EQ(c.downsampling, items);
    EXPECT_EQ(push_warnings(sink), 1u);
    ASSERT_EQ(insert(c, "downsampling", fmt::format("[{}]", kPushItem)), "ok");
    EXPECT_EQ(push_warnings(sink), 2u);
  }
}

TEST(ConfigCheck, ExpansionSetsIdAndMode) {
  auto client = read_ok("{mode: 'client', id: 'ab'}").expanded();
  EXPECT_EQ(client.mode(), qurel::protocol::WhatAmI::Client);
  EXPECT_EQ(client.id().to_string(), "ab");
  auto unset = read_ok("{}").expanded();
  EXPECT_EQ(unset.mode(), qurel::protocol::WhatAmI::Peer);
  EXPECT_EQ(unset->mode, qurel::protocol::WhatAmI::Peer);
  // An id is drawn only when none is set, afresh each time.
  Config idless = read_ok("{mode: 'router'}");
  EXPECT_NE(idless.expanded().id(), idless.expanded().id());
  EXPECT_FALSE(idless.id.has_value());
  EXPECT_EQ(std::move(idless).expanded().mode(), qurel::protocol::WhatAmI::Router);
}

TEST(ConfigExport, DefaultTreeWritesAll23KeysInDeclaredOrder) {
  const nlohmann::ordered_json out = Config{}.to_ordered_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  const std::vector<std::string> declared = {
      "id",           "metadata", "mode",        "region_name",  "gateway",        "connect",
      "listen",       "open",     "scouting",    "timestamping", "queries_default_timeout",
      "routing",      "aggregation", "qos",      "transport",    "adminspace",     "namespace",
      "downsampling", "access_control", "low_pass_filter", "stats", "plugins_loading", "plugins"};
  EXPECT_EQ(keys, declared);
  for (std::string_view key : {"id", "metadata", "mode", "region_name", "namespace", "queries_default_timeout"}) {
    EXPECT_TRUE(out[std::string(key)].is_null()) << key;
  }
  EXPECT_EQ(out["plugins"], nlohmann::ordered_json::object());
  EXPECT_EQ(out["gateway"].dump(), R"({"south":null})");
  EXPECT_EQ(out["plugins_loading"]["enabled"], false);
}

TEST(ConfigExport, PluginPrivatesAreHiddenAndOtherPrivatesOnlyInDisplay) {
  Config c = read_ok(R"({
    metadata: {private: "m", name: "robot"},
    plugins: {p: {private: 1, a: {private: 2, b: 3}, Private: 4}},
  })");
  const auto out = c.to_ordered_json();
  EXPECT_EQ(out["plugins"]["p"].dump(), R"({"Private":4,"a":{"b":3}})");
  EXPECT_EQ(out["metadata"].dump(), R"({"name":"robot","private":"m"})");

  const std::string shown = c.display();
  EXPECT_EQ(fmt::format("{}", c), shown);
  const auto display = nlohmann::json::parse(shown);
  EXPECT_EQ(display["metadata"].dump(), R"({"name":"robot"})");
  EXPECT_EQ(display["plugins"]["p"].dump(), R"({"Private":4,"a":{"b":3}})");
  // Sorted keys: the display starts with the alphabetically first key.
  EXPECT_TRUE(shown.starts_with(R"({"access_control":{)")) << shown.substr(0, 40);
  std::vector<std::string> keys;
  for (const auto& [key, value] : display.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 23u);
}

TEST(ConfigCheck, PathReadFailureAsStackError) {
  Config c;
  auto missing = c.get_json("nothing/here");
  ASSERT_FALSE(missing);
  const qurel::QError e = qurel::config::into_qerror(missing.error());
  EXPECT_EQ(e.message(), "NoMatchingKey");
  EXPECT_EQ(e.to_string(), fmt::format("NoMatchingKey at {}:{}.", e.file(), e.line()));
  EXPECT_TRUE(std::string_view(e.file()).ends_with("config_check_test.cpp")) << e.file();
}

TEST(ConfigLoad, FromJson5ReadsAndChecks) {
  auto bad_read = Config::from_json5("{\n  mode: 'boss'\n}");
  ASSERT_FALSE(bad_read);
  EXPECT_EQ(bad_read.error().message(),
            "unknown variant `boss`, expected one of `router`, `peer`, `client` at line 2 column 9");
  ASSERT_TRUE(bad_read.error().is<qurel::config::ReadError>());
  EXPECT_EQ(bad_read.error().get<qurel::config::ReadError>()->position(), (qurel::config::Position{2, 9}));

  auto bad_text = Config::from_json5("{mode: }");
  ASSERT_FALSE(bad_text);
  EXPECT_TRUE(bad_text.error().message().ends_with("at line 1 column 8")) << bad_text.error().message();

  auto invalid = Config::from_json5("{transport: {auth: {usrpwd: {user: 'operator'}}}}");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "The config was correctly deserialized, but it is invalid");

  auto ok = Config::from_json5("{mode: 'client', connect: {endpoints: ['tcp/127.0.0.1:7447']}}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->mode, qurel::protocol::WhatAmI::Client);
}

}  // namespace

namespace {

// The tree's retry policy is the endpoint's policy under the tree's own mode and sections.
TEST(ConfigCheck, RetryPolicyUsesTheTreeModeAndSections) {
  Config c = read_ok("{mode: 'client', connect: {exit_on_failure: {client: false}, retry: {period_init_ms: 250}}}");
  const auto ep = qurel::protocol::EndPoint::from_str("tcp/127.0.0.1:7447#retry_period_max_ms=900").value();
  const auto policy = c.get_retry_config(&ep, false);
  EXPECT_FALSE(policy.exit_on_failure);
  EXPECT_EQ(policy.period_init_ms, 250);
  EXPECT_EQ(policy.period_max_ms, 900);
  EXPECT_EQ(policy, qurel::config::get_retry_config(c.mode, c.connect, c.listen, &ep, false));
  // A listen endpoint of the same tree takes the listen section's (built-in) values.
  EXPECT_TRUE(c.get_retry_config(nullptr, true).exit_on_failure);
}

}  // namespace
}  // namespace config_check_test
