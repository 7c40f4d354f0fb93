// GlobalTimeSyncs: the registry behind the process-wide fabric clock, a list of entries in
// installation order (oldest first) behind one lock, held only for the list operations. An
// entry holds weak references only: the token of a time sync (live while some handle of it
// exists) or of a placeholder (live while its guard exists), and, but for a placeholder, the
// time sync's state. The current time sync is the newest live entry's, so a live placeholder
// hides every older time sync. Dead entries at the newest end go at the next lookup, the
// others at the next installation.
// The process-wide instance is created by the first installation and never destroyed; a lookup
// before it finds nothing and creates nothing. Tests make instances of their own.
// Thread safety: every member may be called from any thread.
#pragma once

#include <velko/core/time_sync.hpp>

#include <qurel/sync/mutex.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace velko::core::internal {

struct GlobalTimeSyncRegistration {
  std::weak_ptr<const void> token;
  // None for a placeholder.
  std::optional<std::weak_ptr<detail::TimeSyncState>> sync;
};

class GlobalTimeSyncs {
 public:
  GlobalTimeSyncs() = default;
  GlobalTimeSyncs(const GlobalTimeSyncs&) = delete;
  GlobalTimeSyncs& operator=(const GlobalTimeSyncs&) = delete;

  // The process's registry: created by the first call of installed(); null before it.
  static GlobalTimeSyncs* process();
  static GlobalTimeSyncs& installed();

  // Drops the dead entries and the one of `entry`'s token, then appends `entry` as the newest.
  void install_registration(GlobalTimeSyncRegistration entry);
  void install(const TimeSync& sync);
  GlobalTimeSyncGuard install_unsynchronized();

  // The time sync of the newest live entry, or nothing (see above).
  std::optional<TimeSync> current();
  // The entries held, dead ones included.
  std::size_t size();

 private:
  qurel::sync::Mutex<std::vector<GlobalTimeSyncRegistration>> entries_;
};

}  // namespace velko::core::internal
