// What the session API, its admin space, their tests and the runtime's benchmarks read of a
// built runtime's state, whose definition stays private to the runtime's library: its live
// configuration, its plug-ins, its routing gateway, its transport manager, its task controller
// and the link weights its strategies report. A view only: nothing here builds, starts or
// closes a runtime.
// Thread safety: every function may be called from any thread while `runtime` lives.
#pragma once

#include <qurel/config/config.hpp>
#include <qurel/config/notifier.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/transport/transport_manager.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qurel::task {
class TaskController;
}  // namespace qurel::task

namespace qurel::net::runtime {

// The live configuration: the expanded configuration behind its notifier, whose copies share it.
using LiveConfig = config::Notifier<config::ExpandedConfig>;

const LiveConfig& live_config(const Runtime& runtime);
routing::Gateway& gateway(const Runtime& runtime);
const transport::TransportManager& manager(const Runtime& runtime);
// The controller of the runtime's tasks: a task it tracks ends when the runtime closes.
task::TaskController& task_controller(const Runtime& runtime);
// The link weights every strategy reports, in region order (a later region's entry for a node
// replaces an earlier one).
routing::hat::LinksInfo get_links_info(const Runtime& runtime);

// Calls `f` with the plug-in manager under its lock, held for the whole call, calls into
// plug-ins included. Lock order: the live configuration's lock may be held when this is
// called (a configuration check), never taken inside `f`.
void visit_plugins(const Runtime& runtime, const std::function<void(plugin::PluginsManager&)>& f);
// The same, giving back what `f` returns.
template <class F>
std::invoke_result_t<F&, plugin::PluginsManager&> with_plugins(const Runtime& runtime, F&& f) {
  using Out = std::invoke_result_t<F&, plugin::PluginsManager&>;
  if constexpr (std::is_void_v<Out>) {
    visit_plugins(runtime, f);
  } else {
    std::optional<Out> out;
    visit_plugins(runtime, [&](plugin::PluginsManager& plugins) { out.emplace(f(plugins)); });
    return std::move(*out);
  }
}

// The runtime whose state `runtime` is (a session's runtime, say), or nullopt for an IRuntime
// of another kind (a test's double).
std::optional<Runtime> as_runtime(const std::shared_ptr<IRuntime>& runtime);

}  // namespace qurel::net::runtime
