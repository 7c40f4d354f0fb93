// The state behind a TimeSync handle, private to the library: the registry token that the
// process-wide fabric clock refers to weakly, what readers see, and the sync task's handle,
// aborted when the last handle goes.
// Thread safety: `clock` as FabricClock says; `task` is set once by TimeSync::start before the
// handle is handed out.
#pragma once

#include <velko/core/internal/sync_core.hpp>
#include <velko/core/spawn_logged.hpp>

#include <memory>

namespace velko::core::detail {

struct TimeSyncState {
  TimeSyncState() = default;
  TimeSyncState(const TimeSyncState&) = delete;
  TimeSyncState& operator=(const TimeSyncState&) = delete;
  // Ends the task at its current wait (abort never blocks); the task then releases its session.
  ~TimeSyncState() { task.abort(); }

  const std::shared_ptr<const void> registry_token = std::make_shared<const char>('\0');
  internal::FabricClock clock;
  SpawnHandle task;
};

}  // namespace velko::core::detail
