#include <qurel/net/runtime/internal/runtime_view.hpp>

#include <utility>

#include "runtime_state.hpp"

namespace qurel::net::runtime {

const LiveConfig& live_config(const Runtime& runtime) { return runtime.state()->live_config(); }

routing::Gateway& gateway(const Runtime& runtime) { return runtime.state()->gateway(); }

const transport::TransportManager& manager(const Runtime& runtime) { return runtime.state()->manager(); }

task::TaskController& task_controller(const Runtime& runtime) { return runtime.state()->task_controller(); }

void visit_plugins(const Runtime& runtime, const std::function<void(plugin::PluginsManager&)>& f) {
  runtime.state()->with_plugins(f);
}

std::optional<Runtime> as_runtime(const std::shared_ptr<IRuntime>& runtime) {
  std::shared_ptr<RuntimeState> state = std::dynamic_pointer_cast<RuntimeState>(runtime);
  if (!state) return std::nullopt;
  return Runtime(std::move(state));
}

}  // namespace qurel::net::runtime
