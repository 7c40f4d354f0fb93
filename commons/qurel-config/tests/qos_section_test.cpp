#include "config_test_util.hpp"

#include <qurel/config/generic_config.hpp>
#include <qurel/config/qos/section.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qos_section_test {
namespace {

using namespace qurel::config;
using namespace qurel::config::testing;

constexpr std::string_view kNetworkRule = "{messages: ['put'], overwrite: {express: true}}";

// A configuration object whose `get` is the qos section's own path lookup.
class QosOnly : public IConfig {
 public:
  explicit QosOnly(QoSConfig qos) : qos_(std::move(qos)) {}
  qurel::QResult<std::string> get(std::string_view path) const override {
    if (!path.starts_with("qos/")) return std::unexpected(qurel::QError("not in qos"));
    auto text = get_json(qos_, path.substr(4));
    if (!text) return std::unexpected(qurel::QError(text.error().to_string()));
    return *text;
  }
  std::uint64_t queries_default_timeout_ms() const override { return 10000; }
  qurel::QResult<void> insert_json5(std::string_view, std::string_view) override {
    return std::unexpected(qurel::QError("read-only"));
  }
  qurel::QResult<std::string> to_json() const override { return write_text(qos_); }

 private:
  QoSConfig qos_;
};

TEST(QoSConfig, ReadsBothListsAndRefusesWhatIsNotTheSection) {
  for (const char* empty : {"{}", "[]", "[[], []]", "[[], [], 'ignored']"}) EXPECT_EQ(read_ok<QoSConfig>(empty), QoSConfig{}) << empty;
  EXPECT_EQ(write_text(QoSConfig{}), R"({"publication":[],"network":[]})");
  EXPECT_EQ(to_value(read_ok<QoSConfig>("{network: [" + std::string(kNetworkRule) + "]}")).begin().key(), "network");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{publication: [], publication: []}", "duplicate field `publication`"},
      {"{net: []}", "unknown field `net`, expected `publication` or `network`"},
      {"null", "invalid type: unit value, expected struct QoSConfig"},
      {"{network: 5}", "invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(read_outcome<QoSConfig>(text), message) << text;
}

TEST(QoSConfig, PathAccessReplacesWholeLists) {
  QoSConfig qos = read_ok<QoSConfig>("{publication: [{key_exprs: ['a'], config: {}}], network: [" + std::string(kNetworkRule) + "]}");
  const QoSConfig before = qos;
  struct Failing {
    std::string path, value, message;
  };
  const std::vector<Failing> failing = {
      {"network", "5", "invalid type: integer `5`, expected a sequence"},
      {"publication/x", "[]", "unknown key"},
      {"network/0", std::string(kNetworkRule), "unknown key"},
      {"publication//", "[]", "unknown key"},
      {"", "[]", "unknown key"},
      {"pub", "[]", "unknown key"},
  };
  for (const auto& f : failing) {
    EXPECT_EQ(insert_outcome(qos, f.path, f.value), f.message) << f.path;
    EXPECT_EQ(qos, before) << f.path;
    if (f.message == "unknown key") {
      EXPECT_EQ(lookup(qos, f.path), "NoMatchingKey") << f.path;
    }
  }
  EXPECT_EQ(lookup(qos, "publication/0"), "NoMatchingKey");

  for (const char* path : {"/publication", "publication/", "//publication"}) {
    QoSConfig q = qos;
    EXPECT_EQ(insert_outcome(q, path, "[]"), "ok") << path;
    EXPECT_TRUE(q.publication.rules.empty()) << path;
    EXPECT_EQ(q.network, qos.network) << path;
  }
  EXPECT_EQ(insert_outcome(qos, "network", "[]"), "ok");
  EXPECT_EQ(lookup(qos, "//network"), "[]");
}

// The road the session takes: the section's lookup written as JSON text, read back by
// typed access, gives the list that was read from JSON5.
TEST(QoSConfig, TypedAccessReadsThePublicationLookupBackEqual) {
  const QoSConfig qos = read_ok<QoSConfig>(R"({publication: [
      {key_exprs: ['demo/**', 'a/*/b'], config: {congestion_control: {block_first: null}, priority: 'background',
                                                 express: true, reliability: 'best_effort', allowed_destination: 'any'}},
      {key_exprs: [], config: {}, note: 'skipped'}]})");
  GenericConfig config = std::make_shared<QosOnly>(qos);
  auto typed = get_typed<PublisherQoSConfList>(config, "qos/publication");
  ASSERT_TRUE(typed.has_value()) << typed.error().to_string();
  EXPECT_EQ(*typed, qos.publication);

  auto missing = get_typed<PublisherQoSConfList>(config, "qos/publication/0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "NoMatchingKey");
}

}  // namespace
}  // namespace qos_section_test
