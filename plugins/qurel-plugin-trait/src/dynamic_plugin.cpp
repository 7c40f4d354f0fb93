#include "dynamic_plugin.hpp"

#include <qurel/config/describe.hpp>
#include <qurel/log/log.hpp>
#include <qurel/plugin/compatibility_check.hpp>
#include <qurel/plugin/plugin_errors.hpp>
#include <qurel/protocol/utf8.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <exception>
#include <type_traits>

namespace qurel::plugin {

namespace detail::dynamic_plugin {

constexpr std::string_view kTarget = "qurel::plugin";
constexpr std::string_view kNotLoaded = "__not_loaded__";

// Runs `call`, which runs plug-in code; what it throws becomes the error (its what() text).
template <class F>
auto guarded(F&& call) -> QResult<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (const std::exception& e) {
    return std::unexpected(QERR("{}", e.what()));
  } catch (...) {
    return std::unexpected(QERR("unknown exception"));
  }
}

// A text from the library, copied so that nothing outlives it.
std::string copied(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

template <class Fn>
QResult<Fn*> entry_point(const config::Library& library, const char* name) {
  auto address = library.symbol(name);
  if (!address) return std::unexpected(std::move(address).error());
  return reinterpret_cast<Fn*>(*address);
}

// The descriptor of `library` (at `path`, for the log), once the checks pass.
QResult<DynamicPluginStarter> checked_starter(const config::Library& library, const std::string& path) {
  // The types the boundary headers declare the entry points with.
  using GetVersion = decltype(::get_plugin_loader_version);
  using GetCompatibility = decltype(::get_compatibility);
  using LoadPlugin = decltype(::load_plugin);

  GetVersion* get_version = QTRY(entry_point<GetVersion>(library, "get_plugin_loader_version"));
  const std::uint64_t version = QTRY(guarded([&] { return get_version(); }));
  QLOG(debug, kTarget, "Plugin loader version: {}", version);
  if (version != kPluginLoaderVersion) {
    return std::unexpected(
        QERR("Plugin loader version mismatch: host = {}, plugin = {}", kPluginLoaderVersion, version));
  }

  GetCompatibility* get_compatibility = QTRY(entry_point<GetCompatibility>(library, "get_compatibility"));
  Compatibility record = QTRY(guarded([&] { return get_compatibility(); }));
  const std::string commit = copied(record.compiler_version.commit);
  const std::string qurel_version = copied(record.qurel_version);
  const std::string features = copied(record.qurel_features);
  record.compiler_version.commit = commit.c_str();
  record.qurel_version = qurel_version.c_str();
  record.qurel_features = features.c_str();
  QLOG(debug, kTarget, "Plugin compatibility record: {}", debug_string(record));
  if (auto check = check_compatibility(host_compatibility(), record); !check) {
    return std::unexpected(QERR("Plugin compatibility mismatch:\n {}", check.error().message()));
  }

  LoadPlugin* load_plugin = QTRY(entry_point<LoadPlugin>(library, "load_plugin"));
  LoadPluginResult result;
  QTRY(guarded([&] { load_plugin(&result); }));
  if (!result.vtable) return std::unexpected(QERR("{}", result.error));
  if (result.vtable->start == nullptr) return std::unexpected(QERR("the plugin's descriptor has no start operation"));
  DynamicPluginStarter starter;
  starter.path = path;
  starter.version = copied(result.vtable->plugin_version);
  starter.long_version = copied(result.vtable->plugin_long_version);
  starter.start = result.vtable->start;
  return starter;
}

}  // namespace detail::dynamic_plugin

namespace dp = detail::dynamic_plugin;

QResult<DynamicPluginStarter> DynamicPluginStarter::get(config::OpenedLibrary opened) {
  const std::string path = protocol::utf8_lossy(opened.path);
  QLOG(debug, dp::kTarget, "Loading plugin {}", path);
  auto starter = dp::checked_starter(opened.library, path);
  if (!starter) return std::unexpected(QERR("Error loading {}: {}", path, starter.error().message()));
  starter->library = std::move(opened.library);
  return starter;
}

DynamicPlugin::DynamicPlugin(std::string name, std::string id, DynamicPluginSource source, bool required)
    : name_(std::move(name)), id_(std::move(id)), source_(std::move(source)), required_(required) {}

DynamicPlugin::~DynamicPlugin() { release_instance(); }

std::optional<std::string_view> DynamicPlugin::version() const {
  if (!starter_) return std::nullopt;
  return starter_->version;
}

std::optional<std::string_view> DynamicPlugin::long_version() const {
  if (!starter_) return std::nullopt;
  return starter_->long_version;
}

std::string_view DynamicPlugin::path() const { return starter_ ? std::string_view(starter_->path) : dp::kNotLoaded; }

PluginState DynamicPlugin::state() const {
  if (!starter_) return PluginState::Declared;
  return instance_ ? PluginState::Started : PluginState::Loaded;
}

PluginReport DynamicPlugin::report() const {
  if (!instance_) return report_;
  try {
    return instance_->report();
  } catch (const std::exception& e) {
    PluginReport failed;
    failed.add_error(fmt::format("Plugin `{}` failed to report: {}", name_, e.what()));
    return failed;
  } catch (...) {
    PluginReport failed;
    failed.add_error(fmt::format("Plugin `{}` failed to report: unknown exception", name_));
    return failed;
  }
}

QError DynamicPlugin::fail(QError error) {
  report_.add_error(error.message());
  return error;
}

QResult<std::optional<config::OpenedLibrary>> DynamicPlugin::open_library() const {
  if (const auto* by_name = std::get_if<ByName>(&source_)) return by_name->loader.search_and_load(by_name->lib_name);
  const auto& paths = std::get<ByPaths>(source_).paths;
  for (const auto& path : paths) {
    auto opened = config::LibLoader::load_file(path);
    if (opened) return std::optional<config::OpenedLibrary>(std::move(*opened));
    QLOG(debug, dp::kTarget, "Attempt to load {} failed: {}", path, opened.error().message());
  }
  return std::unexpected(QERR("Plugin not found in {}", config::debug_list(paths)));
}

QResult<LoadedPlugin*> DynamicPlugin::load() {
  if (starter_) {
    QLOG(warn, dp::kTarget, "Plugin `{}` already loaded", name_);
    return static_cast<LoadedPlugin*>(this);
  }
  auto opened = open_library();
  if (!opened) return std::unexpected(fail(std::move(opened).error()));
  if (!opened->has_value()) {
    QLOG(warn, dp::kTarget, "Plugin `{}` will not be loaded as plugin loading is disabled", name_);
    return nullptr;
  }
  auto starter = DynamicPluginStarter::get(std::move(**opened));
  if (!starter) return std::unexpected(fail(std::move(starter).error()));
  QLOG(debug, dp::kTarget, "Plugin {} loaded from {}", name_, starter->path);
  starter_ = std::move(*starter);
  return static_cast<LoadedPlugin*>(this);
}

QResult<StartedPlugin*> DynamicPlugin::start(const std::shared_ptr<DynamicRuntime>& runtime) {
  if (!starter_) return std::unexpected(fail(QERR("Plugin `{}` not loaded", name_)));
  if (instance_) {
    QLOG(warn, dp::kTarget, "Plugin `{}` already started", name_);
    return static_cast<StartedPlugin*>(this);
  }
  StartResult started;
  try {
    started = starter_->start(id_, runtime);
  } catch (const std::exception& e) {
    return std::unexpected(fail(QERR("{}", e.what())));
  } catch (...) {
    return std::unexpected(fail(QError::of(
        PluginThrewUnknown{}, fmt::format("Plugin `{}` threw an exception of unknown type from its start", name_))));
  }
  if (!started) return std::unexpected(fail(QERR("{}", started.error())));
  if (*started == nullptr) return std::unexpected(fail(QERR("Plugin `{}` started without a running instance", name_)));
  QLOG(debug, dp::kTarget, "Plugin `{}` started", name_);
  instance_ = std::move(*started);
  return static_cast<StartedPlugin*>(this);
}

void DynamicPlugin::stop() {
  QLOG(debug, dp::kTarget, "Plugin `{}` stopped", name_);
  report_.clear();
  release_instance();
}

void DynamicPlugin::release_instance() noexcept {
  RunningPluginTrait* instance = instance_.release();
  try {
    delete instance;
  } catch (const std::exception& e) {
    QLOG(error, dp::kTarget, "Plugin `{}` failed while stopping: {}", name_, e.what());
  } catch (...) {
    QLOG(error, dp::kTarget, "Plugin `{}` failed while stopping: unknown exception", name_);
  }
}

const RunningPluginTrait& DynamicPlugin::instance() const {
  QUREL_ASSERT(instance_ != nullptr, "a plug-in's instance is asked for once it is started");
  return *instance_;
}

RunningPluginTrait& DynamicPlugin::instance() {
  QUREL_ASSERT(instance_ != nullptr, "a plug-in's instance is asked for once it is started");
  return *instance_;
}

}  // namespace qurel::plugin
