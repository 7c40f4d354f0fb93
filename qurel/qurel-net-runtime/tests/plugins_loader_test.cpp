// Plug-ins loaded and started by real runtime builds, with the plug-in libraries the plug-in
// tests build: by "__path__", and by name through a search directory.
#include <qurel/config/describe.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/plugin/manager.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/loader.hpp"
#include "runtime_fixture.hpp"

namespace qurel::net::runtime::test {
namespace {

std::string library(const std::string& variant) {
  return QUREL_TEST_PLUGIN_DIR "/" QUREL_MODULE_PREFIX "qurel_plugin_" + variant + QUREL_MODULE_SUFFIX;
}

constexpr std::string_view kMissing = "/nonexistent-qurel-dir/libqurel_plugin_missing.so";

// A configuration whose "plugins" section is `plugins` (JSON5), other settings `extra`.
config::Config config_with(const std::string& plugins, const std::string& extra = "") {
  return test_config("{" + extra + (extra.empty() ? "" : ",") + "plugins: " + plugins + "}");
}

class PluginsLoaderTest : public RuntimeTest {
 protected:
  PluginsLoaderTest() { log::set_filter("info"); }

  // The loader's lines, in order, as "LEVEL text".
  std::vector<std::string> loader_lines() const {
    std::vector<std::string> out;
    for (const auto& line : sink_.lines()) {
      if (line.target != "qurel::net::runtime::plugins") continue;
      out.push_back(std::string(line.level == log::Level::info    ? "INFO "
                                : line.level == log::Level::warn  ? "WARN "
                                : line.level == log::Level::error ? "ERROR "
                                                                  : "OTHER ") +
                    line.text);
    }
    return out;
  }

  // A runtime the fixture closes at the end; the test fails when it is not built.
  Runtime built(config::Config c) {
    QResult<Runtime> rt = build(std::move(c));
    EXPECT_TRUE(rt.has_value()) << rt.error();
    runtimes_.push_back(rt.value());  // throws, failing the test, when there is none
    return *rt;
  }

  // The (id, name, state) of every plug-in of `rt`, in declaration order.
  static std::vector<std::string> states(const Runtime& rt) {
    return rt.state()->with_plugins([](plugin::PluginsManager& manager) {
      std::vector<std::string> out;
      for (const plugin::PluginRecord& r : manager.plugins()) {
        out.push_back(std::string(r.id()) + ":" + std::string(r.name()) + ":" + std::string(to_string(r.state())));
      }
      return out;
    });
  }

  static plugin::PluginReport report(const Runtime& rt, std::string_view id) {
    return rt.state()->with_plugins([&](plugin::PluginsManager& manager) { return manager.plugin(id)->report(); });
  }

  log::CaptureSink sink_;
};

TEST_F(PluginsLoaderTest, ASuccessfulRunLoadsInIdOrderAndStartsWithTheNodeHandle) {
  const std::string good = library("good");
  Runtime rt = built(config_with(
      "{b: {__path__: '" + good + "'}, a: {__path__: ['" + good + "'], __required__: true, __plugin__: 'first'}}",
      "mode: 'client'"));
  const std::string quoted = config::debug_quote(std::filesystem::canonical(good).string());
  EXPECT_EQ(loader_lines(), (std::vector<std::string>{
                                "INFO Loading required plugin \"a\"",
                                "INFO Loading  plugin \"b\"",
                                "INFO Starting required plugin \"a\"",
                                "INFO Successfully started plugin a from " + quoted,
                                "INFO Starting  plugin \"b\"",
                                "INFO Successfully started plugin b from " + quoted,
                                "INFO Finished loading plugins",
                            }));
  EXPECT_EQ(states(rt), (std::vector<std::string>{"a:first:Started", "b:b:Started"}));
  // The plug-in was started under its id, on this node (its report says so).
  EXPECT_EQ(report(rt, "a").messages,
            std::vector<std::string>{"running as a on " + rt.state()->qid_text() + " (client)"});
}

TEST_F(PluginsLoaderTest, AnEmptySectionLogsNothing) {
  Runtime rt = built(config_with("{}"));
  EXPECT_EQ(loader_lines(), std::vector<std::string>{});
  EXPECT_EQ(states(rt), std::vector<std::string>{});
}

TEST_F(PluginsLoaderTest, ABuildStopsWithTheFailureText) {
  const std::string missing(kMissing);
  struct Case {
    const char* name;
    std::string plugins;
    std::string error;
  };
  const std::vector<Case> cases{
      {.name = "required library missing",
       .plugins = "{m: {__path__: '" + missing + "', __required__: true}}",
       .error = "Plugin load failure: Plugin not found in [\"" + missing + "\"]"},
      {.name = "__required__ as text",
       .plugins = "{r: {__path__: '" + library("good") + "', __required__: 'true'}}",
       .error = "Plugin 'r' has an invalid '__required__' configuration property (must be a boolean)"},
      {.name = "__path__ a number, even for an optional plug-in",
       .plugins = "{p: {__path__: 5}}",
       .error = "Plugin 'p' has an invalid '__path__' configuration property (must be either string or array of "
                "strings)"},
      {.name = "entry not an object", .plugins = "{o: 3}", .error = "Plugin configurations must be objects"},
      {.name = "required start error without text",
       .plugins = "{s: {__path__: '" + library("starterr") + "', __required__: true}}",
       .error = "Required plugin \"s\" failed to start: no details provided"},
      {.name = "required start throws a std::exception",
       .plugins = "{t: {__path__: '" + library("throws") + "', __required__: true, throw_in: 'start'}}",
       .error = "Required plugin \"t\" failed to start: thrown on purpose"},
  };
  for (const Case& c : cases) {
    QResult<Runtime> rt = build(config_with(c.plugins));
    ASSERT_FALSE(rt.has_value()) << c.name;
    EXPECT_EQ(rt.error().message(), c.error) << c.name;
  }
}

TEST_F(PluginsLoaderTest, AnUnreadableStartFailureStopsEvenForAnOptionalPlugin) {
  const std::string throws = library("throws");
  QResult<Runtime> rt =
      build(config_with("{t: {__path__: '" + throws + "', __plugin__: 'thrower', throw_in: 'start', throw: 'int'}}"));
  ASSERT_FALSE(rt.has_value());
  const std::string& text = rt.error().message();
  EXPECT_NE(text.find("Plugin \"thrower\" from " + config::debug_quote(std::filesystem::canonical(throws).string())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("could not be read, most likely"), std::string::npos) << text;
  EXPECT_NE(text.find("rebuild the plugin with the same toolchain version"), std::string::npos) << text;
}

TEST_F(PluginsLoaderTest, OptionalFailuresAreLoggedAndTheNextPluginGoesOn) {
  const std::string missing(kMissing);
  Runtime rt = built(config_with("{a: {__path__: '" + missing + "'}, b: {__path__: ['" + missing + "', '" +
                                 library("good") + "']}, c: {__path__: '" + library("starterr") + "'}}"));
  const std::vector<std::string> lines = loader_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "ERROR Plugin load failure: Plugin not found in [\"" + missing + "\"]"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR Plugin \"c\" failed to start: no details provided"),
            lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Finished loading plugins"), 1);
  EXPECT_EQ(states(rt), (std::vector<std::string>{"a:a:Declared", "b:b:Started", "c:c:Loaded"}));
  // The failures stay in the reports.
  EXPECT_EQ(report(rt, "a").level, plugin::PluginReportLevel::Error);
  EXPECT_EQ(report(rt, "c").messages, std::vector<std::string>{""});
}

TEST_F(PluginsLoaderTest, WithLoadingOffARequiredPluginByNameIsOnlyWarnedAbout) {
  Runtime rt = built(config_with("{good: {__required__: true}, p: {__path__: '" + library("good") + "'}}",
                                 "plugins_loading: {enabled: false}"));
  const std::vector<std::string> lines = loader_lines();
  ASSERT_GE(lines.size(), 1U);
  EXPECT_EQ(lines[0], "INFO Loading required plugin \"good\"");
  EXPECT_TRUE(sink_.contains("Plugin `good` will not be loaded as plugin loading is disabled"));
  EXPECT_EQ(states(rt), (std::vector<std::string>{"good:good:Declared", "p:p:Started"}));
}

TEST_F(PluginsLoaderTest, PluginsByNameAreFoundInTheSearchDirectories) {
  // "x" names the plug-in whose id came first: it finds that record and loads nothing more.
  Runtime rt = built(config_with("{good: {}, x: {__plugin__: 'good'}}",
                                 "plugins_loading: {enabled: true, search_dirs: ['" QUREL_TEST_PLUGIN_DIR "']}"));
  const std::string path = library("good");
  const std::vector<std::string> lines = loader_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN Plugin `good` was already declared"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN Plugin `good` was already loaded from " + path), lines.end());
  EXPECT_EQ(states(rt), std::vector<std::string>{"good:good:Started"});
}

TEST_F(PluginsLoaderTest, TwoIdsNamingOnePluginLoadItTwice) {
  const std::string good = library("good");
  Runtime rt = built(config_with("{y: {__plugin__: 'twin', __path__: '" + good +
                                 "'}, z: {__plugin__: 'twin', "
                                 "__path__: '" +
                                 good + "'}}"));
  EXPECT_EQ(states(rt), (std::vector<std::string>{"y:twin:Started", "z:twin:Started"}));
}

TEST_F(PluginsLoaderTest, AHandedInManagerReplacesTheConfiguredPlugins) {
  auto manager = std::make_unique<plugin::PluginsManager>(std::nullopt, std::string(kPluginLibPrefix));
  ASSERT_TRUE(manager->declare_dynamic_plugin_by_paths("h", "good", {library("good")}, true).load().has_value());
  // The configured plug-in would stop the build: it is not loaded at all.
  QResult<Runtime> rt = block_on_net(RuntimeBuilder(config_with("{m: {__path__: '/nonexistent', __required__: true}}"))
                                         .hat_factory(test_factory())
                                         .plugins_manager(std::move(manager))
                                         .build());
  ASSERT_TRUE(rt.has_value()) << rt.error();
  runtimes_.push_back(*rt);
  EXPECT_EQ(states(*rt), std::vector<std::string>{"h:good:Started"});
}

using TextResult = std::expected<std::string, std::string>;
using DoneResult = std::expected<void, std::string>;

TEST_F(PluginsLoaderTest, TheHandleReadsAndChangesTheLiveConfiguration) {
  Runtime rt = built(config_with("{a: {__path__: '" + library("good") + "', level: 1}}", "mode: 'client'"));
  const std::shared_ptr<plugin::DynamicRuntime> handle = plugin_runtime(rt);
  EXPECT_EQ(handle->id(), rt.state()->qid_text());
  EXPECT_EQ(handle->whatami(), "client");
  ASSERT_EQ(handle->get_config("plugins/a/level"), TextResult("1"));
  ASSERT_TRUE(handle->insert_config_json5("plugins/a/level", "2").has_value());
  EXPECT_EQ(rt->get_config()->get("plugins/a/level").value(), "2");
  EXPECT_EQ(
      handle->insert_config_json5("mode", "'peer'"),
      DoneResult(std::unexpected(
          "Error inserting conf value mode : updating config is only supported for keys starting with `plugins/`")));
  EXPECT_FALSE(handle->get_config("plugins/a/absent").has_value());
}

TEST_F(PluginsLoaderTest, ClosingTheRuntimeStopsItsPlugins) {
  Runtime rt = built(config_with("{a: {__path__: '" + library("good") + "'}}"));
  block_on_net(close_inner(rt));
  EXPECT_EQ(states(rt), std::vector<std::string>{"a:a:Loaded"});
}

}  // namespace
}  // namespace qurel::net::runtime::test
