// What the plug-in tests share: the paths of the test plug-in libraries, a runtime handle that
// serves the plug-ins' configuration, and a manager fixture.
#pragma once

#include <qurel/config/lib_loader.hpp>
#include <qurel/plugin/manager.hpp>
#include <qurel/plugin/runtime.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace plugin_test {

// The test plug-in library of a variant ("good", "ver3", ...).
inline std::string library(const std::string& variant) {
  return QUREL_TEST_PLUGIN_DIR "/" QUREL_MODULE_PREFIX "qurel_plugin_" + variant + QUREL_MODULE_SUFFIX;
}

// A node as the plug-ins see it: an id, a role, and their configuration sections.
class FakeRuntime final : public qurel::plugin::DynamicRuntime {
 public:
  std::string id() const override { return "a1b2"; }
  std::string whatami() const override { return "peer"; }
  std::expected<std::string, std::string> get_config(std::string_view key) const override {
    ++reads;
    auto it = config.find(std::string(key));
    if (it == config.end()) return std::unexpected("no " + std::string(key));
    return it->second;
  }
  std::expected<void, std::string> insert_config_json5(std::string_view key, std::string_view value) override {
    config[std::string(key)] = std::string(value);
    return {};
  }

  std::map<std::string, std::string> config;  // "plugins/{id}" -> compact JSON
  mutable int reads = 0;                      // each start reads its section once
};

class ManagerTest : public ::testing::Test {
 protected:
  // A manager without search list: plug-ins come by path.
  qurel::plugin::PluginsManager manager_{qurel::config::LibLoader(), "qurel_plugin_"};
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();

  // Declares `variant` by its path under `id` with `config` as its section, loads and starts
  // it; the test fails on any error. Returns its record.
  qurel::plugin::PluginRecord& Started(const std::string& id, const std::string& variant,
                                       const std::string& config = "{}") {
    runtime_->config["plugins/" + id] = config;
    auto& declared = manager_.declare_dynamic_plugin_by_paths(id, variant, {library(variant)}, false);
    auto loaded = declared.load();
    EXPECT_TRUE(loaded.has_value() && *loaded != nullptr) << id;
    if (loaded && *loaded != nullptr) {
      auto started = (*loaded)->start(runtime_);
      EXPECT_TRUE(started.has_value()) << id << ": " << started.error();
    }
    return *manager_.plugin(id);
  }
};

}  // namespace plugin_test
