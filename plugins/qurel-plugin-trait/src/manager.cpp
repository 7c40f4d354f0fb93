#include <qurel/config/describe.hpp>
#include <qurel/config/lib_loader.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/plugin/manager.hpp>

#include <exception>

#include "dynamic_plugin.hpp"

namespace qurel::plugin {

namespace detail::manager {

constexpr std::string_view kTarget = "qurel::plugin";

// The sub-plug-in statuses a started plug-in gives for `names`; nothing when it throws.
std::vector<PluginStatusRec> sub_statuses(const PluginRecord& record, const RunningPluginTrait& instance,
                                          keyexpr names) {
  try {
    return instance.plugins_status(names.as_str());
  } catch (const std::exception& e) {
    QLOG(error, kTarget, "Plugin `{}` failed to list its plugins: {}", record.id(), e.what());
  } catch (...) {
    QLOG(error, kTarget, "Plugin `{}` failed to list its plugins: unknown exception", record.id());
  }
  return {};
}

}  // namespace detail::manager

StartedPlugin* PluginRecord::started() {
  LoadedPlugin* loaded = plugin_->loaded();
  return loaded != nullptr ? loaded->started() : nullptr;
}

const StartedPlugin* PluginRecord::started() const {
  const LoadedPlugin* loaded = plugin_->loaded();
  return loaded != nullptr ? loaded->started() : nullptr;
}

PluginsManager::PluginsManager(std::optional<config::LibLoader> loader, std::string default_lib_prefix)
    : default_lib_prefix_(std::move(default_lib_prefix)),
      loader_(loader ? std::make_unique<const config::LibLoader>(std::move(*loader)) : nullptr) {}

PluginsManager::~PluginsManager() = default;
PluginsManager::PluginsManager(PluginsManager&&) noexcept = default;
PluginsManager& PluginsManager::operator=(PluginsManager&&) noexcept = default;

QResult<DeclaredPlugin*> PluginsManager::declare_dynamic_plugin_by_name(std::string id, std::string name,
                                                                        bool required) {
  std::string lib_name = default_lib_prefix_ + name;
  if (!loader_) return std::unexpected(QERR("Dynamic plugin loading is disabled"));
  QLOG(debug, detail::manager::kTarget, "Declared dynamic plugin {} by name {}", id, lib_name);
  plugins_.emplace_back(
      std::make_unique<DynamicPlugin>(std::move(name), std::move(id), ByName{*loader_, std::move(lib_name)}, required));
  return &plugins_.back().declared();
}

DeclaredPlugin& PluginsManager::declare_dynamic_plugin_by_paths(std::string id, std::string name,
                                                                std::vector<std::string> paths, bool required) {
  QLOG(debug, detail::manager::kTarget, "Declared dynamic plugin {} by paths {}", id, config::debug_list(paths));
  plugins_.emplace_back(
      std::make_unique<DynamicPlugin>(std::move(name), std::move(id), ByPaths{std::move(paths)}, required));
  return plugins_.back().declared();
}

PluginRecord* PluginsManager::plugin(std::string_view id) {
  for (auto& record : plugins_) {
    if (record.id() == id) return &record;
  }
  return nullptr;
}

const PluginRecord* PluginsManager::plugin(std::string_view id) const {
  return const_cast<PluginsManager*>(this)->plugin(id);
}

std::vector<PluginStatusRec> PluginsManager::plugins_status(keyexpr names) const {
  QLOG(debug, detail::manager::kTarget, "Plugin manager with prefix `{}` : requested plugins_status {}",
       default_lib_prefix_, names);
  std::vector<PluginStatusRec> out;
  for (const auto& record : plugins_) {
    auto id = keyexpr::try_from(record.id());
    if (!id) continue;
    if (names.includes(*id)) out.push_back(PluginStatusRec::from(record));
    const StartedPlugin* started = record.started();
    if (started == nullptr) continue;
    const auto rest = names.strip_prefix(*id);
    if (rest.empty()) continue;
    for (auto& sub : detail::manager::sub_statuses(record, started->instance(), rest.front())) {
      out.push_back(std::move(sub).prepend_name(record.id()));
    }
  }
  return out;
}

}  // namespace qurel::plugin
