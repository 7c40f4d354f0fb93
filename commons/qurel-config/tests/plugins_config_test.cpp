#include "tree_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plugins_config_test {
namespace {

using namespace tree_test;
using qurel::QError;
using qurel::QResult;
using qurel::config::ConfigValidator;
using qurel::config::PluginLoadRequest;
using qurel::config::PluginsConfig;

PluginsConfig plugins(std::string_view json) { return PluginsConfig(nlohmann::json::parse(json)); }

// "id name [paths] required" per request, or the refusal's message.
std::vector<std::string> requests(const PluginsConfig& p) {
  std::vector<std::string> out;
  for (const auto& r : p.load_requests()) {
    if (!r) {
      out.push_back(r.error().message());
      continue;
    }
    std::string paths = "-";
    if (r->paths) paths = fmt::format("[{}]", fmt::join(*r->paths, ","));
    out.push_back(fmt::format("{} {} {} {}", r->id, r->name, paths, r->required));
  }
  return out;
}

TEST(PluginsConfig, Defaults) {
  Config c;
  EXPECT_FALSE(c.libloader().has_value());
  EXPECT_TRUE(c.plugins.load_requests().empty());
  EXPECT_TRUE(c.adminspace.permissions.read);
  EXPECT_FALSE(c.adminspace.permissions.write);
  const auto out = c.to_ordered_json();
  EXPECT_EQ(out["adminspace"].dump(), R"({"enabled":false,"permissions":{"read":true,"write":false}})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : out["plugins_loading"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "search_dirs"}));
}

TEST(PluginsConfig, LoadRequests) {
  EXPECT_EQ(requests(plugins(R"({"storage": {"__path__": "/opt/libstorage.so"}})")),
            (std::vector<std::string>{"storage storage [/opt/libstorage.so] false"}));
  EXPECT_EQ(requests(plugins(R"({
      "z": {"__plugin__": "zeta", "__required__": true, "__path__": ["a.so", "b.so"]},
      "b": {"__plugin__": 5},
      "a": {"__required__": "yes"},
      "c": {"__path__": ["ok.so", 3]},
      "d": {"__path__": {"x": 1}},
      "e": 7
  })")),
            (std::vector<std::string>{
                "Plugin 'a' has an invalid '__required__' configuration property (must be a boolean)",
                "b b - false",
                "Plugin 'c' has an invalid '__path__' configuration property (must be either string or array of "
                "strings)",
                "Plugin 'd' has an invalid '__path__' configuration property (must be either string or array of "
                "strings)",
                "Plugin configurations must be objects",
                "z zeta [a.so,b.so] true",
            }));
  EXPECT_EQ(requests(plugins("5")), (std::vector<std::string>{"The plugins configuration must be a JSON object"}));
}

TEST(PluginsConfig, Remove) {
  struct Case {
    std::string_view key;
    std::string_view outcome;  // "ok: <section>" or the error's message
  };
  const std::string_view initial = R"({"p":{"a":{"b":1},"list":[10,20,30],"n":3}})";
  const Case cases[] = {
      {"q", R"(ok: {"p":{"a":{"b":1},"list":[10,20,30],"n":3}})"},
      {"p", "ok: {}"},
      {"p/list/1", R"(ok: {"p":{"a":{"b":1},"list":[10,30],"n":3}})"},
      {"p/list/+0", R"(ok: {"p":{"a":{"b":1},"list":[20,30],"n":3}})"},
      {"p/a/b", R"(ok: {"p":{"a":{},"list":[10,20,30],"n":3}})"},
      {"p/a", R"(ok: {"p":{"list":[10,20,30],"n":3}})"},
      {"q/a", "No plugin q to edit"},
      {"p/list/x", "invalid digit found in string"},
      {"p/list/-1", "invalid digit found in string"},
      {"p/list/", "cannot parse integer from empty string"},
      {"p/list/99999999999999999999999", "number too large to fit in target type"},
      {"p/list/5", "[10,20,30] cannot be indexed at 5"},
      {"p/n/m", "3 cannot be indexed"},
      {"p/n/m/o", "3 cannot be indexed"},
      {"p/c", R"({"a":{"b":1},"list":[10,20,30],"n":3} has no c property)"},
      {"p/c/d", R"({"a":{"b":1},"list":[10,20,30],"n":3} has no c property)"},
      {"p//a", R"({"a":{"b":1},"list":[10,20,30],"n":3} has no  property)"},
  };
  for (const Case& k : cases) {
    PluginsConfig p = plugins(initial);
    auto r = p.remove(k.key);
    const std::string got = r ? "ok: " + p.values().dump() : r.error().message();
    EXPECT_EQ(got, k.outcome) << k.key;
    if (!r) {
      EXPECT_EQ(p.values().dump(), initial) << k.key;
    }
  }
}

class Answering : public ConfigValidator {
 public:
  std::optional<nlohmann::json> replacement;
  bool refuse = false;
  std::vector<std::string> paths;

  QResult<std::optional<nlohmann::json>> check_config(std::string_view, std::string_view path,
                                                      const nlohmann::json&, const nlohmann::json&) override {
    paths.emplace_back(path);
    if (refuse) return std::unexpected(QError("plug-in busy"));
    return replacement;
  }
};

TEST(PluginsConfig, RemoveAsksTheLiveValidator) {
  PluginsConfig p = plugins(R"({"p":{"a":{"b":1,"c":2}},"s":[1,2]})");
  auto v = std::make_shared<Answering>();
  p.set_validator(v);

  v->refuse = true;
  auto refused = p.remove("p/a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "plug-in busy");
  EXPECT_EQ(v->paths, (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(p.values()["p"].dump(), R"({"a":{"b":1,"c":2}})");

  v->refuse = false;
  ASSERT_TRUE(p.remove("p/a/b"));
  EXPECT_EQ(p.values()["p"].dump(), R"({"a":{"c":2}})");
  v->replacement = nlohmann::json{{"fresh", true}};
  ASSERT_TRUE(p.remove("p/a/c"));
  EXPECT_EQ(p.values()["p"].dump(), R"({"fresh":true})");

  // What remains of a non-object entry is no object: refused while a validator lives.
  auto non_object = p.remove("s/0");
  ASSERT_FALSE(non_object);
  EXPECT_EQ(non_object.error().message(), "Attempt to provide non-object value as configuration for plugin `s`");
  // Removing a whole entry does not ask.
  const std::size_t asked = v->paths.size();
  ASSERT_TRUE(p.remove("s"));
  EXPECT_EQ(v->paths.size(), asked);
  EXPECT_FALSE(p.values().contains("s"));
}

TEST(PluginsConfig, LibLoaderOverTheSearchDirectoriesAsTheyWere) {
  Config c = read_ok("{plugins_loading: {enabled: true, search_dirs: ['/opt/plugins', {kind: 'current_exe_parent'}]}}");
  auto loader = c.libloader();
  ASSERT_TRUE(loader.has_value());
  const std::vector<std::string> dirs{"/opt/plugins",
                                      std::filesystem::canonical("/proc/self/exe").parent_path().string()};
  EXPECT_EQ(loader->search_paths(), dirs);
  ASSERT_EQ(insert(c, "plugins_loading/search_dirs", "['/elsewhere']"), "ok");
  EXPECT_EQ(loader->search_paths(), dirs);
  EXPECT_EQ(c.libloader()->search_paths(), std::vector<std::string>{"/elsewhere"});
  ASSERT_EQ(insert(c, "plugins_loading/enabled", "false"), "ok");
  EXPECT_FALSE(c.libloader().has_value());
}

TEST(PluginsConfig, AdminSpaceByPath) {
  Config c;
  ASSERT_EQ(insert(c, "adminspace/permissions/write", "true"), "ok");
  EXPECT_EQ(lookup(c, "adminspace/permissions"), R"({"read":true,"write":true})");
  ASSERT_EQ(insert(c, "adminspace/permissions", "{read: false}"), "ok");
  EXPECT_EQ(lookup(c, "adminspace"), R"({"enabled":false,"permissions":{"read":false,"write":false}})");
  EXPECT_EQ(insert(c, "adminspace/enabled", "null"),
            R"(Json5Err(ReadError { message: "invalid type: unit value, expected a boolean", line: 1, col: 1 }))");
  EXPECT_EQ(insert(c, "adminspace", "5"),
            R"(Json5Err(ReadError { message: "invalid type: integer `5`, expected struct AdminSpaceConf", line: 1, col: 1 }))");
  EXPECT_EQ(insert(c, "adminspace/permissions/read/x", "true"), R"(Str("unknown key"))");
}

}  // namespace
}  // namespace plugins_config_test
