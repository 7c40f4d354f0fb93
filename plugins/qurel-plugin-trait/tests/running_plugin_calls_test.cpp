#include <qurel/plugin/running_plugin_calls.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "plugin_test_support.hpp"

namespace running_plugin_calls_test {
namespace {

using namespace qurel::plugin;
using plugin_test::ManagerTest;

TEST(JsonBoundary, ObjectsCrossAsCompactTextWithSortedKeys) {
  nlohmann::json object = nlohmann::json::object();
  object["b"] = {1, 2};
  object["a"] = {{"y", "text"}, {"x", nullptr}};
  EXPECT_EQ(to_json_key_value_map(object).text, R"({"a":{"x":null,"y":"text"},"b":[1,2]})");
  EXPECT_EQ(to_json_key_value_map(nlohmann::json::object()).text, "{}");

  EXPECT_EQ(from_json_key_value_map(JsonKeyValueMap{" {\"a\":1}\n"}), nlohmann::json({{"a", 1}}));
  auto array = from_json_key_value_map(JsonKeyValueMap{"[1]"});
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().message(), "expected a JSON object, found array");
  auto trailing = from_json_key_value_map(JsonKeyValueMap{"{} {}"});
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().message().find("parse error"), std::string::npos) << trailing.error();

  EXPECT_EQ(from_json_value(JsonValue{"\"text\""}), nlohmann::json("text"));
  EXPECT_FALSE(from_json_value(JsonValue{"{not json"}).has_value());
}

TEST_F(ManagerTest, ConfigurationChecksFollowThePluginsAnswer) {
  RunningPluginTrait& plugin = Started("good", "good").started()->instance();
  const nlohmann::json current = {{"validate", "accept"}};
  struct Row {
    const char* mode;
    std::optional<std::string> stored;  // the replacement, as text; nullopt: none
    std::string error;                  // a refusal, or a part of it
  };
  const Row rows[] = {
      {"accept", std::nullopt, ""},
      {"replace", R"({"replaced":true,"validate":"replace"})", ""},
      {"refuse", std::nullopt, R"(refused at some/path after {"validate":"accept"})"},
      {"array", std::nullopt, "expected a JSON object, found array"},
      {"garbage", std::nullopt, "parse error"},
  };
  for (const Row& row : rows) {
    auto answer = validate_config(plugin, "some/path", current, nlohmann::json{{"validate", row.mode}});
    if (!row.error.empty()) {
      ASSERT_FALSE(answer.has_value()) << row.mode;
      EXPECT_NE(answer.error().message().find(row.error), std::string::npos) << row.mode << ": " << answer.error();
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << row.mode << ": " << answer.error();
    EXPECT_EQ(answer->has_value(), row.stored.has_value()) << row.mode;
    if (row.stored) {
      EXPECT_EQ((*answer)->dump(), *row.stored) << row.mode;
    }
  }
}

TEST_F(ManagerTest, AdminQueriesKeepWhatPluginsThrowAway) {
  auto& good = Started("good", "good", R"({"admin":"bad_json"})").started()->instance();
  auto responses = query_admin(good, "@/a1b2/peer/status/plugins/good/**", "@/a1b2/peer/status/plugins/good");
  ASSERT_TRUE(responses.has_value());
  ASSERT_EQ(responses->size(), 2u);
  EXPECT_EQ((*responses)[0].key, "@/a1b2/peer/status/plugins/good/config");
  EXPECT_EQ(from_json_value((*responses)[0].value), nlohmann::json({{"admin", "bad_json"}}));
  EXPECT_FALSE(from_json_value((*responses)[1].value).has_value());

  struct Row {
    const char* variant;
    const char* config;
    QueryAdminFailure failure;
  };
  const Row rows[] = {
      {"good", R"({"admin":"bail"})", {QueryAdminFailure::Kind::bailed, "no answer for k/**"}},
      {"throws",
       R"({"throw":"runtime_error","throw_in":"query_admin"})",
       {QueryAdminFailure::Kind::threw, "thrown on purpose"}},
      {"throws", R"({"throw":"int","throw_in":"query_admin"})", {QueryAdminFailure::Kind::threw, std::nullopt}},
  };
  int n = 0;
  for (const Row& row : rows) {
    auto& plugin = Started("p" + std::to_string(n++), row.variant, row.config).started()->instance();
    auto answer = query_admin(plugin, "k/**", "k");
    ASSERT_FALSE(answer.has_value()) << row.config;
    EXPECT_EQ(answer.error(), row.failure) << row.config;
  }
}

}  // namespace
}  // namespace running_plugin_calls_test
