// WatchdogConfirmator: keeps confirming (setting) the watchdog bit of every header for which
// this process holds a ConfirmedDescriptor, whoever allocated it, on its own thread
// "Watchdog Confirmator" every period (GLOBAL_CONFIRMATOR: 50 ms). Adding and removing go
// through a bounded channel per metadata segment; the thread is woken early when half of one
// is queued, and a sender blocks only when the thread is behind by the whole channel.
// Thread safety: add() from any thread; a ConfirmedDescriptor is dropped on any thread.
#pragma once

#include <qurel/shm/metadata_descriptor.hpp>
#include <qurel/shm/shm_global.hpp>
#include <qurel/shm/watchdog_action.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace qurel::shm {

class ConfirmedSegment;
class PeriodicTask;
struct ConfirmatorNewSegments;

// A confirmed handle of one header: confirmed from its creation until its drop (plus at most
// one period). Several handles of one header in one process are counted.
class ConfirmedDescriptor {
 public:
  // Queues the start of confirmation on `confirmed`, the header's metadata segment.
  ConfirmedDescriptor(OwnedMetadataDescriptor owned, std::shared_ptr<ConfirmedSegment> confirmed);
  ConfirmedDescriptor(ConfirmedDescriptor&&) noexcept = default;
  ConfirmedDescriptor& operator=(ConfirmedDescriptor&&) = delete;
  ConfirmedDescriptor(const ConfirmedDescriptor&) = delete;
  ConfirmedDescriptor& operator=(const ConfirmedDescriptor&) = delete;
  // Queues the end of this handle's confirmation.
  ~ConfirmedDescriptor();

  const OwnedMetadataDescriptor& owned() const { return owned_; }

 private:
  OwnedMetadataDescriptor owned_;
  std::shared_ptr<ConfirmedSegment> confirmed_;
};

class WatchdogConfirmator {
 public:
  explicit WatchdogConfirmator(std::chrono::nanoseconds period);
  WatchdogConfirmator(const WatchdogConfirmator&) = delete;
  WatchdogConfirmator& operator=(const WatchdogConfirmator&) = delete;
  // Stops and joins the thread; later drops of descriptors are no longer applied.
  ~WatchdogConfirmator();

  // Confirms the header's watchdog at once and from now on, until the result is dropped.
  ConfirmedDescriptor add(const OwnedMetadataDescriptor& descriptor);

  // Observability: wake-ups sent to the thread, and its completed periodic runs.
  std::uint64_t wakeups() const;
  std::uint64_t runs() const;

 private:
  // Segments the thread has not taken over yet; shared with the thread.
  std::shared_ptr<ConfirmatorNewSegments> new_segments_;
  mutable sync::RawSharedMutex map_mutex_;
  // Segments are never removed.
  std::map<std::uint16_t, std::shared_ptr<ConfirmedSegment>> segments_ QUREL_GUARDED_BY(map_mutex_);
  std::unique_ptr<PeriodicTask> task_;
};

// GLOBAL_CONFIRMATOR (50 ms): made on first use.
ShmGlobal<WatchdogConfirmator>& global_confirmator();

}  // namespace qurel::shm
