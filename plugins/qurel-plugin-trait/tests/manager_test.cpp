#include <qurel/build_info.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/plugin/plugin_errors.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <vector>

#include "plugin_test_support.hpp"

namespace manager_test {
namespace {

using namespace qurel::plugin;
using plugin_test::library;
using plugin_test::ManagerTest;

// Whether the process has `path` mapped: a library that is closed again leaves no mapping.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find(std::filesystem::canonical(path).string()) != std::string::npos;
}

std::vector<std::string> texts(const qurel::log::CaptureSink& sink, qurel::log::Level level) {
  std::vector<std::string> out;
  for (const auto& line : sink.lines()) {
    if (line.level == level) out.push_back(line.text);
  }
  return out;
}

TEST_F(ManagerTest, WithSearchingOffPluginsByNameStayDeclaredAndPluginsByPathLoad) {
  qurel::log::CaptureSink sink;
  auto declared = manager_.declare_dynamic_plugin_by_name("g", "good", true);
  ASSERT_TRUE(declared.has_value()) << declared.error();
  auto loaded = (*declared)->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, nullptr);
  const PluginStatusRec status = PluginStatusRec::from(*manager_.plugin("g"));
  EXPECT_EQ(status, (PluginStatusRec{.name = "good",
                                     .id = "g",
                                     .version = std::nullopt,
                                     .long_version = std::nullopt,
                                     .path = "__not_loaded__",
                                     .state = PluginState::Declared,
                                     .report = {}}));
  EXPECT_EQ(texts(sink, qurel::log::Level::warn),
            std::vector<std::string>{"Plugin `good` will not be loaded as plugin loading is disabled"});

  auto by_path = manager_.declare_dynamic_plugin_by_paths("p", "good", {library("good")}, false).load();
  ASSERT_TRUE(by_path.has_value()) << by_path.error();
  ASSERT_NE(*by_path, nullptr);
  EXPECT_EQ((*by_path)->state(), PluginState::Loaded);
  EXPECT_EQ((*by_path)->version(), "1.2.3");
  EXPECT_EQ((*by_path)->long_version(), "1.2.3 (test)");
  EXPECT_EQ((*by_path)->path(), std::filesystem::canonical(library("good")).string());
  EXPECT_FALSE((*by_path)->required());

  // A manager without loader cannot declare by name at all.
  PluginsManager without(std::nullopt, "qurel_plugin_");
  auto refused = without.declare_dynamic_plugin_by_name("g", "good", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Dynamic plugin loading is disabled");
  EXPECT_TRUE(without.plugins().empty());
}

TEST_F(ManagerTest, PathsAreTriedInOrder) {
  const std::string missing = QUREL_TEST_PLUGIN_DIR "/nothing.so";
  auto& none = manager_.declare_dynamic_plugin_by_paths("none", "none", {}, false);
  auto failed = none.load();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Plugin not found in []");
  EXPECT_EQ(none.report(), (PluginReport{PluginReportLevel::Error, {"Plugin not found in []"}}));

  auto& gone = manager_.declare_dynamic_plugin_by_paths("gone", "gone", {missing}, false);
  ASSERT_FALSE(gone.load().has_value());
  EXPECT_EQ(gone.report().messages, std::vector<std::string>{"Plugin not found in [\"" + missing + "\"]"});

  qurel::log::set_filter("qurel::plugin=debug");
  qurel::log::CaptureSink sink;
  auto second = manager_.declare_dynamic_plugin_by_paths("two", "good", {missing, library("good")}, false).load();
  qurel::log::set_filter("");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->path(), std::filesystem::canonical(library("good")).string());
  EXPECT_TRUE(sink.contains("Attempt to load " + missing + " failed: No such file or directory"));
  EXPECT_TRUE(sink.contains("Plugin good loaded from " + std::filesystem::canonical(library("good")).string()));
}

TEST_F(ManagerTest, PluginsByNameAreSearchedInTheLoadersDirectories) {
  qurel::config::LibSearchDirs dirs;
  dirs.dirs = {std::string(QUREL_TEST_PLUGIN_DIR)};
  PluginsManager manager(qurel::config::LibLoader(dirs), "qurel_plugin_");
  auto declared = manager.declare_dynamic_plugin_by_name("first", "good", false);
  ASSERT_TRUE(declared.has_value()) << declared.error();
  auto loaded = (*declared)->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->path(), library("good"));
  auto again = (*declared)->load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *loaded);

  auto absent = manager.declare_dynamic_plugin_by_name("x", "absent", false);
  ASSERT_TRUE(absent.has_value());
  auto failed = (*absent)->load();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Library file '" QUREL_MODULE_PREFIX "qurel_plugin_absent" QUREL_MODULE_SUFFIX "' not found");
}

TEST_F(ManagerTest, ALibraryPathThatIsNotTextIsShownWithReplacements) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qurel-plugin-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = std::filesystem::canonical(pattern);
  std::filesystem::create_directory(root / "d\xFF");
  const std::filesystem::path copy = root / "d\xFF" / "plugin.so";
  std::filesystem::copy_file(library("good"), copy);
  auto loaded = manager_.declare_dynamic_plugin_by_paths("g", "good", {copy.string()}, false).load();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);  // the library stays mapped
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ((*loaded)->path(), root.string() + "/d\xEF\xBF\xBD/plugin.so");
}

TEST_F(ManagerTest, EachBuildIdentityIsCheckedBeforeThePluginIsUsed) {
  const std::string compiler = "g++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                               std::to_string(__GNUC_PATCHLEVEL__);
  const std::string host_version = "v1.9.0-" QUREL_SOURCE_COMMIT;
  struct Row {
    const char* variant;
    std::string error;  // after "Error loading {path}: "; empty: it loads
  };
  const Row rows[] = {
      {"good", ""},
      {"release", ""},
      {"ver1", "Plugin loader version mismatch: host = 2, plugin = 1"},
      {"ver3", "Plugin loader version mismatch: host = 2, plugin = 3"},
      {"nightly",
       "Plugin compatibility mismatch:\n Incompatible compiler versions: host and plugin were built by "
       "different g++ versions\n host: " +
           compiler + " commit " __VERSION__ "\n plugin: " + compiler + "-nightly commit " __VERSION__},
      {"otherversion", "Plugin compatibility mismatch:\n Incompatible Qurel versions:\n host: " + host_version +
                           "\n plugin: v1.8.0-release"},
      {"nodash",
       "Plugin compatibility mismatch:\n Incompatible Qurel versions:\n host: " + host_version + "\n plugin: v1.9.0"},
      {"featureorder", "Plugin compatibility mismatch:\n Incompatible Qurel feature sets:\n host: " +
                           std::string(kQurelFeatures) + "\n plugin: " +
                           " qurel/auth_usrpwd qurel/auth_pubkey qurel/shared-memory qurel/transport_multilink "
                           "qurel/transport_quic qurel/transport_tcp qurel/transport_tls qurel/transport_udp "
                           "qurel/transport_unixsock-stream qurel/transport_ws qurel/unstable qurel/default"},
  };
  for (const Row& row : rows) {
    const std::string path = std::filesystem::canonical(library(row.variant)).string();
    auto& plugin = manager_.declare_dynamic_plugin_by_paths(row.variant, row.variant, {path}, false);
    auto loaded = plugin.load();
    if (row.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << row.variant << ": " << loaded.error();
      EXPECT_EQ(plugin.state(), PluginState::Loaded) << row.variant;
      continue;
    }
    const std::string error = "Error loading " + path + ": " + row.error;
    ASSERT_FALSE(loaded.has_value()) << row.variant;
    EXPECT_EQ(loaded.error().message(), error) << row.variant;
    EXPECT_EQ(plugin.state(), PluginState::Declared) << row.variant;
    EXPECT_EQ(plugin.report(), (PluginReport{PluginReportLevel::Error, {error}})) << row.variant;
    EXPECT_FALSE(mapped(path)) << row.variant << ": a refused library is closed again";
  }

  const std::string nosym = std::filesystem::canonical(library("nosym")).string();
  auto missing = manager_.declare_dynamic_plugin_by_paths("nosym", "nosym", {nosym}, false).load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("Error loading " + nosym + ": ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().message().find("undefined symbol: load_plugin"), std::string::npos) << missing.error();
}

TEST_F(ManagerTest, StartStopAndStartAgain) {
  runtime_->config["plugins/g1"] = R"({"admin":"none"})";
  auto& plugin = manager_.declare_dynamic_plugin_by_paths("g1", "good", {library("good")}, true);

  // Not loaded: the start fails and the report keeps the text.
  auto early = dynamic_cast<LoadedPlugin&>(plugin).start(runtime_);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "Plugin `good` not loaded");
  EXPECT_EQ(plugin.report(), (PluginReport{PluginReportLevel::Error, {"Plugin `good` not loaded"}}));

  auto loaded = plugin.load();
  ASSERT_TRUE(loaded.has_value() && *loaded != nullptr);
  EXPECT_TRUE((*loaded)->required());
  auto started = (*loaded)->start(runtime_);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(plugin.state(), PluginState::Started);
  // The plug-in was started under its id and reports for itself while it runs.
  EXPECT_EQ(plugin.report(), (PluginReport{PluginReportLevel::Warning, {"running as g1 on a1b2 (peer)"}}));
  EXPECT_EQ(runtime_->reads, 1);

  qurel::log::CaptureSink sink;
  auto twice = (*loaded)->start(runtime_);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, *started);
  EXPECT_EQ(runtime_->reads, 1) << "a second start calls nothing";
  EXPECT_TRUE(sink.contains("Plugin `good` already started"));

  (*started)->stop();
  EXPECT_EQ(plugin.state(), PluginState::Loaded);
  EXPECT_EQ(plugin.report(), PluginReport{});
  EXPECT_EQ(manager_.plugin("g1")->started(), nullptr);
  auto again = (*loaded)->start(runtime_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(runtime_->reads, 2);
  EXPECT_EQ(manager_.plugin("g1")->started(), *again);
}

TEST_F(ManagerTest, FailedStartsLeaveThePluginLoaded) {
  struct Row {
    const char* variant;
    const char* config;
    std::string error;
    bool unknown_type;
  };
  const Row rows[] = {
      {"starterr", "{}", "", false},
      {"throws", R"({"throw":"runtime_error","throw_in":"start"})", "thrown on purpose", false},
      {"throws", R"({"throw":"int","throw_in":"start"})",
       "Plugin `throws` threw an exception of unknown type from its start", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string id = "p" + std::to_string(n++);
    runtime_->config["plugins/" + id] = row.config;
    auto& plugin = manager_.declare_dynamic_plugin_by_paths(id, row.variant, {library(row.variant)}, false);
    auto loaded = plugin.load();
    ASSERT_TRUE(loaded.has_value() && *loaded != nullptr) << id;
    auto started = (*loaded)->start(runtime_);
    ASSERT_FALSE(started.has_value()) << id;
    EXPECT_EQ(started.error().message(), row.error) << id;
    EXPECT_EQ(started.error().is<PluginThrewUnknown>(), row.unknown_type) << id;
    EXPECT_EQ(plugin.state(), PluginState::Loaded) << id;
    EXPECT_EQ(plugin.report(), (PluginReport{PluginReportLevel::Error, {row.error}})) << id;
  }
  // The node goes on: another plug-in still starts.
  EXPECT_EQ(Started("after", "good").state(), PluginState::Started);
}

TEST_F(ManagerTest, StatusesInDeclarationOrderWithSubPlugins) {
  Started("good", "good");
  EXPECT_FALSE(manager_.declare_dynamic_plugin_by_paths("old", "ver3", {library("ver3")}, false).load());
  EXPECT_TRUE(manager_.declare_dynamic_plugin_by_paths("rel", "release", {library("release")}, false).load());
  manager_.declare_dynamic_plugin_by_paths("bad//id", "good", {}, false);

  auto names = [&](const char* pattern) {
    std::vector<std::string> out;
    for (const auto& rec : manager_.plugins_status(qurel::keyexpr::from_str_unchecked(pattern))) {
      out.push_back(rec.name + ":" + std::string(to_string(rec.state)));
    }
    return out;
  };
  EXPECT_EQ(names("**"),
            (std::vector<std::string>{"good:Started", "good/sub:Started", "ver3:Declared", "release:Loaded"}));
  EXPECT_EQ(names("rel"), std::vector<std::string>{"release:Loaded"});
  EXPECT_EQ(names("good/sub"), std::vector<std::string>{"good/sub:Started"});
  EXPECT_EQ(names("nothing"), std::vector<std::string>{});

  const auto all = manager_.plugins_status(qurel::keyexpr::from_str_unchecked("**"));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].path, "(inside good)");
  EXPECT_EQ(all[2].report.level, PluginReportLevel::Error);
  ASSERT_EQ(manager_.plugins().size(), 4u);
  EXPECT_EQ(manager_.plugins()[0].id(), "good");
  EXPECT_EQ(manager_.plugin("missing"), nullptr);
}

}  // namespace
}  // namespace manager_test
