#include "tree_helpers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace config_path_test {
namespace {

using namespace tree_test;
using qurel::QError;
using qurel::QResult;
using qurel::config::ConfigValidator;
using qurel::config::InsertionError;
using qurel::config::PartialMerge;

TEST(ConfigPath, PathsThatNameNoKey) {
  Config c;
  for (std::string_view path : {"", "/", "//", "Mode", "mode/x", "gateway/south", "routing/peer/mode",
                                "queries_default_timeout/x", "downsampling/0", "aggregation/subscribers/0"}) {
    EXPECT_EQ(insert(c, path, "null"), R"(Str("unknown key"))") << path;
    EXPECT_EQ(lookup(c, path), "NoMatchingKey") << path;
  }
  EXPECT_EQ(c, Config{});
}

TEST(ConfigPath, EmptySegmentsAreSkipped) {
  Config c;
  ASSERT_EQ(insert(c, "/scouting//multicast/ttl", "3"), "ok");
  EXPECT_EQ(lookup(c, "scouting/multicast/ttl"), "3");
  EXPECT_EQ(lookup(c, "//scouting/multicast//ttl"), "3");
  ASSERT_EQ(insert(c, "scouting/multicast/ttl", "null"), "ok");
  EXPECT_EQ(lookup(c, "scouting/multicast/ttl"), "null");
  ASSERT_EQ(insert(c, "queries_default_timeout", "1500"), "ok");
  EXPECT_EQ(lookup(c, "queries_default_timeout"), "1500");
}

TEST(ConfigPath, RecordGivenWholeResetsItsMissingKeys) {
  Config c;
  ASSERT_EQ(insert(c, "scouting/delay", "5"), "ok");
  ASSERT_EQ(insert(c, "scouting/gossip/multihop", "true"), "ok");
  ASSERT_EQ(insert(c, "scouting", "{timeout: 10}"), "ok");
  Config expected;
  expected.scouting.timeout = 10;
  EXPECT_EQ(lookup(c, "scouting"), lookup(expected, "scouting"));
  EXPECT_EQ(lookup(c, "scouting/delay"), "null");
}

TEST(ConfigPath, GuardedKeysRefuseAndKeepThePreviousValue) {
  struct Case {
    std::string_view path;
    std::string_view value;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"transport/auth/usrpwd", "{user: 'u'}", "usrpwd"},
      {"transport/auth/usrpwd", "{password: 'p'}", "usrpwd"},
      {"transport/link/tx/queue/size", "{data: 0}", "size"},
      {"transport/link/tx/queue/size/data", "17", "size"},
      {"transport/link/tx/queue", "{size: {control: 0}}", "size"},
      {"transport/link/tx/sequence_number_resolution", "'64bit'", "sequence_number_resolution"},
      {"transport/link/tx", "{sequence_number_resolution: '64bit'}", "sequence_number_resolution"},
      {"transport", "{link: {tx: {queue: {size: {data: 17}}}}}", "size"},
      {"transport/unicast/accept_source_share", "0", "accept_source_share"},
      {"transport/unicast", "{accept_source_share: 101}", "accept_source_share"},
  };
  Config c;
  ASSERT_EQ(insert(c, "transport/link/tx/queue/size/data", "16"), "ok");
  ASSERT_EQ(insert(c, "transport/auth/usrpwd", "{user: 'u', password: 'p'}"), "ok");
  const std::string before = c.to_json_text();
  for (const Case& k : cases) {
    EXPECT_EQ(insert(c, k.path, k.value), fmt::format(R"(Str("Predicate rejected value for {}"))", k.refusal))
        << k.path << " " << k.value;
    EXPECT_EQ(c.to_json_text(), before) << k.path;
  }
  EXPECT_EQ(lookup(c, "transport/link/tx/queue/size/data"), "16");
  EXPECT_EQ(lookup(c, "transport/auth/usrpwd/user"), R"("u")");
}

TEST(ConfigPath, FailedInsertionsLeaveTheTreeUnchanged) {
  struct Case {
    std::string_view path;
    std::string_view value;
    std::string_view error;
  };
  const Case cases[] = {
      {"mode", "{", R"(Json5Err(ReadError { message: "expected a key, found end of input", line: 1, col: 2 }))"},
      {"mode", "'peer' x", R"(Json5Err(ReadError { message: "trailing characters", line: 1, col: 8 }))"},
      {"mode", "'Peer'",
       R"(Json5Err(ReadError { message: "unknown variant `Peer`, expected one of `router`, `peer`, `client`", line: 1, col: 1 }))"},
      {"scouting", "{multicast: {ttl: 1, ttl2: 2}}",
       "Json5Err(ReadError { message: \"unknown field `ttl2`, expected one of `enabled`, `address`, `interface`, "
       "`ttl`, `autoconnect`, `autoconnect_strategy`, `listen`\", line: 1, col: 22 })"},
      {"scouting/multicast/ttl", "[1]",
       R"(Json5Err(ReadError { message: "error parsing number", line: 1, col: 1 }))"},
      {"id", "'AB'",
       R"(Json5Err(ReadError { message: "Invalid id: AB - uppercase hexadecimal is not accepted, use lowercase", line: 1, col: 1 }))"},
      {"region_name", "''", R"(Json5Err(ReadError { message: "region names should be non-empty", line: 1, col: 1 }))"},
      {"plugins/p/list/7", "1", R"(String("list/7 not found"))"},
      {"plugins", "[]", R"(String("The plugins configuration must be a JSON object"))"},
  };
  Config c = read_ok("{mode: 'router', scouting: {multicast: {ttl: 4}}, plugins: {p: {list: [1, 2, 3]}}}");
  const std::string before = c.to_json_text();
  for (const Case& k : cases) {
    EXPECT_EQ(insert(c, k.path, k.value), k.error) << k.path << " " << k.value;
    EXPECT_EQ(c.to_json_text(), before) << k.path;
  }
}

TEST(ConfigPath, InsertThenReadRoundTripsAcrossSections) {
  struct Case {
    std::string_view path;
    std::string_view value;
    std::string_view read_back;
  };
  const Case cases[] = {
      {"id", "'a1b2'", R"("a1b2")"},
      {"metadata", "{b: 1, a: [null, 'x']}", R"({"a":[null,"x"],"b":1})"},
      {"mode", "'client'", R"("client")"},
      {"connect/endpoints", "['tcp/127.0.0.1:7447']", R"(["tcp/127.0.0.1:7447"])"},
      {"open/return_conditions/declares", "false", "false"},
      {"timestamping/enabled", "{router: true}", R"({"router":true})"},
      {"routing/interests/timeout", "2500.7", "2500"},
      {"aggregation/publishers", "['a/**']", R"(["a/**"])"},
      {"qos/network", "[]", "[]"},
      {"transport/unicast/max_links", "4", "4"},
      {"transport/link/tls/enable_mtls", "true", "true"},
      {"adminspace/permissions/write", "true", "true"},
      {"namespace", "'robots/r1'", R"("robots/r1")"},
      {"access_control/default_permission", "'allow'", R"("allow")"},
      {"low_pass_filter", "[]", "[]"},
      {"stats/filters", "[{key: 'a/b'}]", R"([{"key":"a/b"}])"},
      {"plugins_loading/enabled", "true", "true"},
      {"gateway", "{south: 'auto'}", R"({"south":"auto"})"},
  };
  Config c;
  for (const Case& k : cases) {
    ASSERT_EQ(insert(c, k.path, k.value), "ok") << k.path;
    EXPECT_EQ(lookup(c, k.path), k.read_back) << k.path;
  }
  // Each value stays where it was put.
  for (const Case& k : cases) EXPECT_EQ(lookup(c, k.path), k.read_back) << k.path;
}

TEST(PartialMerge, PlacesValuesAtPaths) {
  struct Case {
    std::string_view root;
    std::string_view path;
    std::string_view result;  // JSON text, or the error's display
  };
  const Case cases[] = {
      {"null", "", "7"},
      {"null", "a/b", R"({"a":{"b":7}})"},
      {"null", "+/x", R"([{"x":7}])"},
      {"null", "a/0", R"({"a":[7]})"},
      {"null", "//a//b/", R"({"a":{"b":7}})"},
      {"[1,2]", "+", "[1,2,7]"},
      {"[1,2]", "1", "[1,7]"},
      {"[1,2]", "+1", "[1,7]"},
      {"[]", "0", "[7]"},
      {"[1,2]", "2", R"(String("2 not found"))"},
      {"[1,2]", "3", R"(String("3 not found"))"},
      {"[1,2]", "-1", R"(String("-1 not found"))"},
      {"[1,2]", "x", R"(String("x not found"))"},
      {"[1,2]", "99999999999999999999999", R"(String("99999999999999999999999 not found"))"},
      {R"({"list":[1,2,3]})", "list/7", R"(String("list/7 not found"))"},
      {R"({"a":1})", "a/b", R"(String("a/b not found"))"},
      {R"({"a":"s"})", "a/b", R"(String("a/b not found"))"},
      {R"({"a":1})", "b", R"({"a":1,"b":7})"},
  };
  for (const Case& k : cases) {
    auto merged = PartialMerge::merge(nlohmann::json::parse(k.root), k.path, 7);
    EXPECT_EQ(merged ? merged->dump() : merged.error().to_string(), k.result) << k.root << " at " << k.path;
  }
}

TEST(ConfigPath, PluginInsertionMergesIntoACopy) {
  Config c;
  ASSERT_EQ(insert(c, "plugins/p/a/b", "{x: 1}"), "ok");
  EXPECT_EQ(lookup(c, "plugins/p"), R"({"a":{"b":{"x":1}}})");
  ASSERT_EQ(insert(c, "plugins/p/list", "[1, 2, 3]"), "ok");
  ASSERT_EQ(insert(c, "plugins/p/list/+", "4"), "ok");
  EXPECT_EQ(lookup(c, "plugins/p/list"), "[1,2,3,4]");
  EXPECT_EQ(insert(c, "plugins/p/list/7", "1"), R"(String("list/7 not found"))");
  // A failed insertion under a new name leaves no trace of that name.
  EXPECT_EQ(insert(c, "plugins/q/x", "{"), R"(Json5Err(ReadError { message: "expected a key, found end of input", line: 1, col: 2 }))");
  EXPECT_EQ(lookup(c, "plugins/q"), "NoMatchingKey");
  // Without a validator any value is stored, object or not.
  ASSERT_EQ(insert(c, "plugins/r", "5"), "ok");
  EXPECT_EQ(lookup(c, "plugins"), R"({"p":{"a":{"b":{"x":1}},"list":[1,2,3,4]},"r":5})");
}

TEST(ConfigPath, PluginPathReadsShowPrivateMembersButTheSectionHidesThem) {
  Config c = read_ok(R"({plugins: {p: {private: {key: "k"}, list: [{private: 1, v: 2}]}}})");
  EXPECT_EQ(lookup(c, "plugins"), R"({"p":{"list":[{"v":2}]}})");
  EXPECT_EQ(lookup(c, "plugins/p"), R"({"list":[{"private":1,"v":2}],"private":{"key":"k"}})");
  EXPECT_EQ(lookup(c, "plugins/p/private/key"), R"("k")");
  EXPECT_EQ(lookup(c, "plugins/p/list/0/v"), "2");
  EXPECT_EQ(lookup(c, "plugins/p/list/+0/v"), "2");
  for (std::string_view path : {"plugins/q", "plugins/p/list/1", "plugins/p/list/+", "plugins/p/list/-0",
                                "plugins/p/list/0/v/x", "plugins/p//list", "plugins/"}) {
    EXPECT_EQ(lookup(c, path), "NoMatchingKey") << path;
  }
}

// A validator that records its calls and answers as told.
class ScriptedValidator : public ConfigValidator {
 public:
  enum class Answer { accept, replace, wrap, refuse };
  struct Call {
    std::string plugin, path, current, proposed;
  };

  Answer answer = Answer::accept;
  std::vector<Call> calls;

  QResult<std::optional<nlohmann::json>> check_config(std::string_view plugin, std::string_view path,
                                                      const nlohmann::json& current,
                                                      const nlohmann::json& proposed) override {
    calls.push_back({std::string(plugin), std::string(path), current.dump(), proposed.dump()});
    switch (answer) {
      case Answer::accept: return std::optional<nlohmann::json>{};
      case Answer::replace: return std::optional<nlohmann::json>(nlohmann::json{{"replaced", true}});
      case Answer::wrap: return std::optional<nlohmann::json>(nlohmann::json{{"wrapped", proposed}});
      case Answer::refuse: break;
    }
    return std::unexpected(QError("read-only plug-in"));
  }
};

TEST(ConfigPath, LiveValidatorDecidesPluginChanges) {
  Config c = read_ok("{plugins: {p: {a: 1}, s: 3}}");
  auto v = std::make_shared<ScriptedValidator>();
  c.plugins.set_validator(v);

  ASSERT_EQ(insert(c, "plugins/p/b", "2"), "ok");
  ASSERT_EQ(v->calls.size(), 1u);
  EXPECT_EQ(v->calls[0].plugin, "p");
  EXPECT_EQ(v->calls[0].path, "b");
  EXPECT_EQ(v->calls[0].current, R"({"a":1})");
  EXPECT_EQ(v->calls[0].proposed, R"({"a":1,"b":2})");
  EXPECT_EQ(lookup(c, "plugins/p"), R"({"a":1,"b":2})");

  v->answer = ScriptedValidator::Answer::replace;
  ASSERT_EQ(insert(c, "plugins/p/c", "3"), "ok");
  EXPECT_EQ(lookup(c, "plugins/p"), R"({"replaced":true})");

  v->answer = ScriptedValidator::Answer::refuse;
  EXPECT_EQ(insert(c, "plugins/p/d", "4"), R"(String("read-only plug-in"))");
  EXPECT_EQ(lookup(c, "plugins/p"), R"({"replaced":true})");

  // A stored value that is no object is shown to the validator as {}.
  v->answer = ScriptedValidator::Answer::accept;
  ASSERT_EQ(insert(c, "plugins/s", "{x: 1}"), "ok");
  EXPECT_EQ(v->calls.back().current, "{}");

  // Non-object values are refused before the validator is asked.
  const std::size_t asked = v->calls.size();
  EXPECT_EQ(insert(c, "plugins/q", "5"),
            R"(String("Attempt to provide non-object value as configuration for plugin `q`"))");
  EXPECT_EQ(insert(c, "plugins/p", "[1]"),
            R"(String("Attempt to provide non-object value as configuration for plugin `p`"))");
  EXPECT_EQ(v->calls.size(), asked);
  EXPECT_EQ(lookup(c, "plugins/q"), "NoMatchingKey");

  // The link is weak: once the validator is gone nothing is checked.
  v.reset();
  ASSERT_EQ(insert(c, "plugins/q", "5"), "ok");
  EXPECT_EQ(lookup(c, "plugins/q"), "5");
}

// The no-op validator accepts every object unchanged; being live, it still keeps values
// that are no object out of a plug-in's configuration.
TEST(ConfigPath, NoopValidatorAcceptsObjectsOnly) {
  Config c;
  auto noop = std::make_shared<qurel::config::NoopConfigValidator>();
  c.plugins.set_validator(noop);
  ASSERT_EQ(insert(c, "plugins/p/a", "[1]"), "ok");
  EXPECT_EQ(lookup(c, "plugins/p"), R"({"a":[1]})");
  EXPECT_EQ(insert(c, "plugins/p", "'text'"),
            R"(String("Attempt to provide non-object value as configuration for plugin `p`"))");
}

TEST(ConfigPath, WholePluginsSectionDropsTheValidator) {
  Config c;
  auto v = std::make_shared<ScriptedValidator>();
  v->answer = ScriptedValidator::Answer::refuse;
  c.plugins.set_validator(v);
  EXPECT_EQ(insert(c, "plugins", "5"), R"(String("The plugins configuration must be a JSON object"))");
  EXPECT_EQ(c.plugins.validator(), v);
  ASSERT_EQ(insert(c, "plugins", "{p: {a: 1}}"), "ok");
  EXPECT_EQ(c.plugins.validator(), nullptr);
  ASSERT_EQ(insert(c, "plugins/p/b", "2"), "ok");
  EXPECT_TRUE(v->calls.empty());
  EXPECT_EQ(lookup(c, "plugins/p"), R"({"a":1,"b":2})");
}

// The reader refuses text nested more than kMaxDepth levels: no insertion may make a tree
// whose export it could not read back. Each key of the path is a level above the value.
TEST(ConfigPath, InsertionNestingDeeperThanTheReaderAcceptsIsRefused) {
  using qurel::config::kMaxDepth;
  auto nested_arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string_view path;
    int levels_above;
  };
  const Case cases[] = {{"metadata", 1}, {"//metadata", 1}, {"plugins/q", 2}, {"plugins/q/x", 3}, {"plugins/p/list/+", 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Config c = read_ok("{plugins: {p: {list: [1]}}}");
    const int room = kMaxDepth - k.levels_above;
    const Config before = c;
    EXPECT_EQ(insert(c, k.path, nested_arrays(room + 1)),
              fmt::format(R"(Json5Err(ReadError {{ message: "nesting too deep", line: 1, col: {} }}))", room + 1));
    EXPECT_EQ(c, before);
    ASSERT_EQ(insert(c, k.path, nested_arrays(room)), "ok");
    auto again = Config::from_json5(c.to_json_text());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->to_json_text(), c.to_json_text());
  }
}

TEST(ConfigPath, ValidatorRewriteNestingTooDeepIsRefused) {
  using qurel::config::kMaxDepth;
  Config c = read_ok("{plugins: {p: {a: 1}}}");
  auto v = std::make_shared<ScriptedValidator>();
  v->answer = ScriptedValidator::Answer::wrap;
  c.plugins.set_validator(v);
  // Under the root, "plugins", "p" and "b": room for kMaxDepth - 3 levels, until the
  // validator wraps the plug-in's object in one more.
  const int room = kMaxDepth - 3;
  const std::string fits = std::string(room, '[') + std::string(room, ']');
  const Config before = c;
  EXPECT_EQ(insert(c, "plugins/p/b", fits), R"(Json5Err(ReadError { message: "nesting too deep", line: 1, col: 1 }))");
  EXPECT_EQ(v->calls.size(), 1u);
  EXPECT_EQ(c, before);
  // A value too deep for its place is refused before the validator is asked.
  EXPECT_EQ(insert(c, "plugins/p/b", "[" + fits + "]"),
            fmt::format(R"(Json5Err(ReadError {{ message: "nesting too deep", line: 1, col: {} }}))", room + 1));
  EXPECT_EQ(v->calls.size(), 1u);
  v->answer = ScriptedValidator::Answer::accept;
  ASSERT_EQ(insert(c, "plugins/p/b", fits), "ok");
  EXPECT_TRUE(Config::from_json5(c.to_json_text()).has_value());
}

}  // namespace
}  // namespace config_path_test
