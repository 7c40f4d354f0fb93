// The wire-mode supervisor of an "automatic" video track: a task on the track's runtime that
// feeds the process-wide QUIC statistics (qurel::links::stats::subscribe) to a WireModeJudge
// while the track has subscribers, writes the judged mode into the publisher's wire mode unless
// the adaptation owns it (the override), and records the mode and the path issue under its
// label (network_state::record_wire_mode, record_path_issue). Logs on
// "velko_network::auto_mode".
// It waits with a FairSelect (random start) on the subscriber presence and the statistics. A
// closed presence watch ends it silently; a change of presence forgets every window, and the
// loss of the last subscriber makes the mode Reliable at once (override clear). The statistics
// registry never closes its channel, so the "QUIC stats channel closed" ending is never met.
// The registry outlives runtimes: whoever spawns the supervisor aborts and joins it before
// the track's runtime goes. Cancellation (abort): ends at its next wait.
// Thread safety: spawn from a thread that runs a velko::rt::Runtime; the shared cells are read
// and written with relaxed ordering.
#pragma once

#include <velko/media_wire/wire_mode.hpp>
#include <velko/track_settings/auto_config.hpp>

#include <qurel/runtime/task_handle.hpp>
#include <qurel/sync/watch.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace velko::auto_mode {

// Spawns the supervisor on the calling runtime (velko::rt::current(), which must exist).
// `presence`: a new receiver of the publisher's subscriber-presence watch; `label`:
// "{robot}/{track}"; `settings`: already clamped.
qurel::runtime::TaskHandle<void> spawn(std::string label, qurel::sync::Watch<bool>::Receiver presence,
                                       std::shared_ptr<std::atomic<bool>> wire_mode_override,
                                       std::shared_ptr<std::atomic<media_wire::WireMode>> wire_mode,
                                       track_settings::AutoConfig settings);

}  // namespace velko::auto_mode
