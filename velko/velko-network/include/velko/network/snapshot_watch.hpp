// SnapshotWatch: the latest-value channel through which a transport statistics source hands
// its TransportSnapshot values to the stats driver; it holds no snapshot until the first one.
// Thread safety: as qurel::sync::Watch.
#pragma once

#include <velko/network/transport_snapshot.hpp>

#include <velko/core/spawn_logged.hpp>

#include <qurel/sync/watch.hpp>

#include <optional>

namespace velko::network {

using SnapshotWatch = qurel::sync::Watch<std::optional<TransportSnapshot>>;

// A started source: the receiver of its snapshots, and its task, which abort() ends (dropping
// the handle leaves the task running). Abort the QUIC source before its executor's runtime
// is destroyed: it waits on the process-wide statistics registry, which outlives runtimes.
struct SpawnedSource {
  SnapshotWatch::Receiver snapshots;
  core::SpawnHandle task;
};

}  // namespace velko::network
