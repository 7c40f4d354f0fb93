#include "config_test_util.hpp"

#include <qurel/config/generic_config.hpp>
#include <qurel/config/qos/publication.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace publication_test {
namespace {

using namespace qurel::config;
using namespace qurel::config::testing;
using qurel::QError;
using qurel::QResult;

PublisherQoSConfList list_of(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto l = PublisherQoSConfList::read(v ? *v : J5Value{});
  EXPECT_TRUE(l.has_value()) << text << ": " << (l ? "" : l.error().message);
  return l ? *l : PublisherQoSConfList{};
}

std::string list_refusal(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto l = PublisherQoSConfList::read(v ? *v : J5Value{});
  return l ? "ok" : l.error().message;
}

std::string written(const PublisherQoSConfList& l) {
  std::string out;
  codec::PublisherQoSList::write(out, l);
  return out;
}

// A configuration object that answers `get` from a table of paths.
class FakeConfig : public IConfig {
 public:
  std::map<std::string, QResult<std::string>, std::less<>> answers;

  QResult<std::string> get(std::string_view path) const override {
    auto found = answers.find(path);
    if (found == answers.end()) return std::unexpected(QError("no such path"));
    return found->second;
  }
  std::uint64_t queries_default_timeout_ms() const override { return 10000; }
  QResult<void> insert_json5(std::string_view, std::string_view) override { return std::unexpected(QError("read-only")); }
  QResult<std::string> to_json() const override { return std::string("{}"); }
};

GenericConfig answering(std::string text) {
  auto config = std::make_shared<FakeConfig>();
  config->answers.emplace("qos/publication", std::move(text));
  return config;
}

std::string typed_outcome(std::string text) {
  auto r = get_typed<PublisherQoSConfList>(answering(std::move(text)), "qos/publication");
  return r ? "ok" : r.error().message();
}

TEST(QosNames, OnlyTheExactConfigurationTextsAreAccepted) {
  EXPECT_EQ(list_of(R"([{key_exprs: [], config: {congestion_control: "block_first", priority: "real_time",
                        reliability: {reliable: 5}, allowed_destination: "session_local"}}])")
                .rules[0]
                .config,
            (PublisherQoSConfig{qos::CongestionControlConf::BlockFirst, qos::PriorityConf::RealTime, std::nullopt,
                                qos::ReliabilityConf::Reliable, qos::PublisherLocalityConf::SessionLocal}));
  EXPECT_EQ(static_cast<int>(list_of(R"([{key_exprs: [], config: {priority: "data"}}])").rules[0].config.priority.value()), 5);
  EXPECT_EQ(static_cast<int>(list_of(R"([{key_exprs: [], config: {priority: "background"}}])").rules[0].config.priority.value()), 7);

  const std::string cc_list = "expected one of `drop`, `block`, `block_first`";
  const std::string prio = "expected one of `real_time`, `interactive_high`, `interactive_low`, `data_high`, `data`, "
                           "`data_low`, `background`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"congestion_control: 'block-first'", "unknown variant `block-first`, " + cc_list},
      {"congestion_control: 'BlockFirst'", "unknown variant `BlockFirst`, " + cc_list},
      {"congestion_control: 'BLOCK'", "unknown variant `BLOCK`, " + cc_list},
      {"congestion_control: ' drop'", "unknown variant ` drop`, " + cc_list},
      {"priority: 'control'", "unknown variant `control`, " + prio},
      {"priority: '5'", "unknown variant `5`, " + prio},
      {"priority: 5", "expected a string or an object"},
      {"reliability: 'Reliable'", "unknown variant `Reliable`, expected `best_effort` or `reliable`"},
      {"allowed_destination: {}", "expected a nonempty object"},
      {"express: 'true'", "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& [member, message] : cases) {
    EXPECT_EQ(list_refusal("[{key_exprs: [], config: {" + member + "}}]"), message) << member;
  }

  auto refused = qos::priority_from_name("control", {3, 4});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unknown variant `control`, " + prio);
  EXPECT_EQ(refused.error().position(), (Position{3, 4}));
  EXPECT_EQ(qos::priority_from_name("data_low", {}).value(), qos::PriorityConf::DataLow);

  std::string debug;
  codec::Enum<qos::QosOverwriteMessage>::debug(debug, qos::QosOverwriteMessage::Delete);
  debug += ' ';
  codec::Enum<qos::PriorityConf>::debug(debug, qos::PriorityConf::Data);
  EXPECT_EQ(debug, "Delete Data");
}

TEST(PublisherQoS, RuleReadingRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[{key_exprs: ['a']}]", "missing field `config`"},
      {"[{x: 1}]", "missing field `key_exprs`"},
      {"[{key_exprs: ['a'], config: null}]", "invalid type: unit value, expected struct PublisherQoSConfig"},
      {"[{key_exprs: null, config: {}}]", "invalid type: unit value, expected a sequence"},
      {"[{key_exprs: 'a', config: {}}]", "invalid type: string \"a\", expected a sequence"},
      {"[{key_exprs: [1], config: {}}]", "invalid type: integer `1`, expected a string"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[{key_exprs: [], config: {express: true, express: false}}]", "duplicate field `express`"},
      {"[{key_exprs: [], key_exprs: [], config: {}}]", "duplicate field `key_exprs`"},
      {"[[['a']]]", "invalid length 1, expected struct PublisherQoSConf with 2 elements"},
      {"[[[], [null, null, null, null]]]", "invalid length 4, expected struct PublisherQoSConfig with 5 elements"},
      {"[{key_exprs: ['a//b'], config: {}}]",
       "Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading and trailing slashes"},
      {"[{key_exprs: ['a/**/**'], config: {}}]",
       "Invalid Key Expr `a/**/**`: `**/**` must be replaced by `**` to reach canon-form"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(list_refusal(text), message) << text;

  // A bad key expression is placed at the start of its list.
  auto v = parse("[{key_exprs:\n  ['a', 'b//c'], config: {}}]");
  ASSERT_TRUE(v.has_value());
  auto r = PublisherQoSConfList::read(*v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().position(), (Position{2, 3}));
}

TEST(PublisherQoS, WritesEveryValueAndSkipsUnknownKeys) {
  auto l = list_of(R"([{key_exprs: ['a/*', 'b/**'], config: {congestion_control: 'block', flavour: [1]}, note: 'x'},
                       [[], {priority: null}],
                       [[], [null, 'interactive_low', true, 'best_effort', 'any']]])");
  ASSERT_EQ(l.rules.size(), 3u);
  EXPECT_EQ(l.rules[1].config, PublisherQoSConfig{});
  EXPECT_EQ(written(l),
            R"([{"key_exprs":["a/*","b/**"],"config":{"congestion_control":"block","priority":null,"express":null,"reliability":null,"allowed_destination":null}},)"
            R"({"key_exprs":[],"config":{"congestion_control":null,"priority":null,"express":null,"reliability":null,"allowed_destination":null}},)"
            R"({"key_exprs":[],"config":{"congestion_control":null,"priority":"interactive_low","express":true,"reliability":"best_effort","allowed_destination":"any"}}])");
  EXPECT_EQ(codec::PublisherQoSList::to_json(l)[0].dump(),
            R"({"config":{"allowed_destination":null,"congestion_control":"block","express":null,"priority":null,"reliability":null},"key_exprs":["a/*","b/**"]})");
  std::string debug;
  codec::PublisherQoSList::debug(debug, PublisherQoSConfList{{l.rules[0]}});
  EXPECT_EQ(debug,
            "PublisherQoSConfList([PublisherQoSConf { key_exprs: [a/*, b/**], config: PublisherQoSConfig { "
            "congestion_control: Some(Block), priority: None, express: None, reliability: None, allowed_destination: "
            "None } }])");
}

TEST(TypedAccess, ReadsBackWhatTheListWrote) {
  for (std::string text : {std::string("[]"),
                           std::string(R"([{key_exprs: ['demo/**', 'a/b'], config: {congestion_control: 'drop', priority: 'data_high',
                                 express: false, reliability: 'reliable', allowed_destination: 'remote'}},
                                {key_exprs: [], config: {}}, {key_exprs: ['demo/**'], config: {express: true}}])")}) {
    const auto list = list_of(text);
    auto back = get_typed<PublisherQoSConfList>(answering(written(list) + " \n\t\r"), "qos/publication");
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, list);
  }
}

TEST(TypedAccess, RefusesWhatTheJsonDialectRefuses) {
  const std::string rule = R"([{"key_exprs":[],"config":{"reliability":)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n[]", "trailing characters at line 2 column 1"},
      {rule + R"({"reliable":true}}}])", "invalid type: boolean `true`, expected unit at line 1 column 54"},
      {rule + R"({"reliable":null,"best_effort":null}}}])", "invalid value: map, expected map with a single key at line 1 column 42"},
      {rule + R"({}}}])", "invalid value: map, expected map with a single key at line 1 column 42"},
      {rule + R"(1}}])", "invalid type: integer `1`, expected string or map at line 1 column 42"},
      {rule + R"({"Reliable":null}}}])", "unknown variant `Reliable`, expected `best_effort` or `reliable` at line 1 column 42"},
      {R"([{"key_exprs":[],}])", "trailing comma at line 1 column 18"},
      {R"([{"config":{}}])", "missing field `key_exprs` at line 1 column 2"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(typed_outcome(text), message) << text;

  auto strict_object = get_typed<PublisherQoSConfList>(answering(rule + R"({"reliable":null}}}])"), "qos/publication");
  ASSERT_TRUE(strict_object.has_value()) << strict_object.error().to_string();
  EXPECT_EQ(strict_object->rules[0].config.reliability, qos::ReliabilityConf::Reliable);
  // The relaxed JSON5 object form is back once typed access is over.
  EXPECT_EQ(list_refusal(R"([{key_exprs: [], config: {reliability: {reliable: true, x: 1}}}])"), "ok");
}

TEST(TypedAccess, AFailingGetComesBackUnchanged) {
  auto config = std::make_shared<FakeConfig>();
  const QError failure("qos is not there");
  config->answers.emplace("qos/publication", std::unexpected(failure));
  auto r = get_typed<PublisherQoSConfList>(config, "qos/publication");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), failure.to_string());
}

TEST(PublisherQoS, TheLaterRuleWinsWholeInTheTree) {
  const auto list = list_of(R"([{key_exprs: ['demo/a', 'demo/b'], config: {priority: 'data_low', express: true}},
                                {key_exprs: [], config: {priority: 'real_time'}},
                                {key_exprs: ['demo/a'], config: {reliability: 'best_effort'}}])");
  const auto tree = publisher_qos_tree(list);
  const PublisherQoSConfig* a = tree.weight_at(qurel::keyexpr::from_str_unchecked("demo/a"));
  const PublisherQoSConfig* b = tree.weight_at(qurel::keyexpr::from_str_unchecked("demo/b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*a, list.rules[2].config);  // not merged with the first rule's priority and express
  EXPECT_EQ(*b, list.rules[0].config);
  EXPECT_EQ(tree.weight_at(qurel::keyexpr::from_str_unchecked("demo")), nullptr);
}

}  // namespace
}  // namespace publication_test
