#include "loader.hpp"

#include <qurel/config/config.hpp>
#include <qurel/config/describe.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/plugin/plugin_errors.hpp>
#include <qurel/plugin/runtime.hpp>
#include <qurel/protocol/whatami.hpp>

#include <memory>
#include <string>
#include <utility>

#include "../runtime_state.hpp"

namespace qurel::net::runtime {

namespace {

constexpr std::string_view kLoaderLog = "qurel::net::runtime::plugins";

class PluginRuntime final : public plugin::DynamicRuntime {
 public:
  explicit PluginRuntime(Runtime runtime) : runtime_(std::move(runtime)) {}

  std::string id() const override { return runtime_.state()->qid_text(); }
  std::string whatami() const override { return std::string(protocol::whatami_to_str(runtime_.state()->whatami())); }

  std::expected<std::string, std::string> get_config(std::string_view key) const override {
    QResult<std::string> value = runtime_.state()->get_config()->get(key);
    if (!value) return std::unexpected(value.error().message());
    return std::move(*value);
  }

  std::expected<void, std::string> insert_config_json5(std::string_view key, std::string_view value) override {
    QResult<void> inserted = runtime_.state()->get_config()->insert_json5(key, value);
    if (!inserted) return std::unexpected(inserted.error().message());
    return {};
  }

 private:
  Runtime runtime_;
};

std::string_view required_word(bool required) { return required ? "required" : ""; }

// Declares and loads one entry's plug-in; the error is the entry's failure.
QResult<void> load_one(plugin::PluginsManager& manager, const config::PluginLoadRequest& request) {
  plugin::DeclaredPlugin* declared = nullptr;
  if (plugin::PluginRecord* found = manager.plugin(request.name)) {
    QLOG(warn, kLoaderLog, "Plugin `{}` was already declared", found->id());
    declared = &found->declared();
  } else if (request.paths) {
    declared = &manager.declare_dynamic_plugin_by_paths(request.id, request.name, *request.paths, request.required);
  } else {
    QResult<plugin::DeclaredPlugin*> by_name =
        manager.declare_dynamic_plugin_by_name(request.id, request.name, request.required);
    if (!by_name) return std::unexpected(std::move(by_name).error());
    declared = *by_name;
  }
  if (const plugin::LoadedPlugin* loaded = declared->loaded()) {
    QLOG(warn, kLoaderLog, "Plugin `{}` was already loaded from {}", loaded->id(), loaded->path());
    return {};
  }
  // Nothing loaded without an error: searching by name is off, which the plug-in has logged.
  QResult<plugin::LoadedPlugin*> loaded = declared->load();
  if (!loaded) return std::unexpected(std::move(loaded).error());
  return {};
}

}  // namespace

QResult<plugin::PluginsManager> load_plugins(const config::Config& config) {
  // Without a search list (plug-in loading off) plug-ins by name are declared and then only
  // warned about, never refused: a required one must not stop the start-up for that.
  plugin::PluginsManager manager(config.libloader().value_or(config::LibLoader()), std::string(kPluginLibPrefix));
  for (QResult<config::PluginLoadRequest>& entry : config.plugins.load_requests()) {
    if (!entry) return std::unexpected(std::move(entry).error());
    const config::PluginLoadRequest& request = *entry;
    QLOG(info, kLoaderLog, "Loading {} plugin \"{}\"", required_word(request.required), request.id);
    if (QResult<void> loaded = load_one(manager, request); !loaded) {
      std::string text = fmt::format("Plugin load failure: {}", loaded.error().message());
      if (request.required) return std::unexpected(QError(std::move(text)));
      QLOG(error, kLoaderLog, "{}", text);
    }
  }
  return manager;
}

std::shared_ptr<plugin::DynamicRuntime> plugin_runtime(const Runtime& runtime) {
  return std::make_shared<PluginRuntime>(runtime);
}

QResult<void> start_plugins(const Runtime& runtime) {
  return runtime.state()->with_plugins([&](plugin::PluginsManager& manager) -> QResult<void> {
    const std::shared_ptr<plugin::DynamicRuntime> handle = plugin_runtime(runtime);
    for (plugin::PluginRecord& record : manager.plugins()) {
      plugin::LoadedPlugin* loaded = record.loaded();
      if (loaded == nullptr) continue;
      const bool required = loaded->required();
      QLOG(info, kLoaderLog, "Starting {} plugin \"{}\"", required_word(required), record.id());
      QResult<plugin::StartedPlugin*> started = loaded->start(handle);
      if (started) {
        QLOG(info, kLoaderLog, "Successfully started plugin {} from {}", record.id(),
             config::debug_quote(record.path()));
        continue;
      }
      if (started.error().is<plugin::PluginThrewUnknown>()) {
        // What it threw has no text we can read: most likely it was built differently.
        return std::unexpected(
            QERR("Plugin \"{}\" from {} failed to start, and its error could not be read, most likely because it "
                 "was built with a toolchain incompatible with this node's: rebuild the plugin with the same "
                 "toolchain version as the node",
                 record.name(), config::debug_quote(record.path())));
      }
      const std::string& message = started.error().message();
      const std::string_view why = message.empty() ? std::string_view("no details provided") : message;
      if (required) return std::unexpected(QERR("Required plugin \"{}\" failed to start: {}", record.id(), why));
      QLOG(error, kLoaderLog, "Plugin \"{}\" failed to start: {}", record.id(), why);
    }
    if (!manager.plugins().empty()) QLOG(info, kLoaderLog, "Finished loading plugins");
    return {};
  });
}

}  // namespace qurel::net::runtime
