#include <qurel/shm/metadata_segment.hpp>
#include <qurel/shm/periodic_task.hpp>
#include <qurel/shm/watchdog_confirmator.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include "watchdog/transaction_channel.hpp"

#include <compare>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qurel::shm {
namespace {

constexpr std::size_t kConfirmedSegmentChannel = 65536;

}  // namespace

// Named (not anonymous): ConfirmedSegment, which has external linkage, holds them.
namespace detail {

// One header's watchdog as the confirmator thread keys it: word address, then mask.
struct OwnedWatchdog {
  std::atomic<std::uint64_t>* word;
  std::uint64_t mask;
  friend auto operator<=>(const OwnedWatchdog&, const OwnedWatchdog&) = default;
};

struct ConfirmatorTransaction {
  WatchdogAction action;
  OwnedWatchdog watchdog;
};

}  // namespace detail

using detail::ConfirmatorTransaction;
using detail::OwnedWatchdog;

// The confirmator's view of one metadata segment: keeps it mapped, and carries the add and
// remove transactions of its headers to the thread.
class ConfirmedSegment {
 public:
  ConfirmedSegment(std::shared_ptr<MetadataSegment> segment, std::shared_ptr<Waker> task_kick)
      : segment_(std::move(segment)), task_kick_(std::move(task_kick)) {}

  void queue(WatchdogAction action, const OwnedMetadataDescriptor& descriptor) {
    (void)channel_.send({action, {&descriptor.watchdog_word(), descriptor.watchdog_mask()}}, *task_kick_);
  }

  // Applies every queued transaction to the thread's counts of confirmed watchdogs.
  void collect_transactions(std::map<OwnedWatchdog, std::int32_t>& watchdogs) {
    while (auto transaction = channel_.try_receive()) {
      if (transaction->action == WatchdogAction::add) {
        ++watchdogs[transaction->watchdog];
        continue;
      }
      auto found = watchdogs.find(transaction->watchdog);
      if (found == watchdogs.end()) {
        continue;
      }
      if (found->second == 1) {
        watchdogs.erase(found);
      } else {
        --found->second;
      }
    }
  }

  void close() { channel_.close(); }

 private:
  const std::shared_ptr<MetadataSegment> segment_;
  const std::shared_ptr<Waker> task_kick_;
  detail::TransactionChannel<ConfirmatorTransaction> channel_{kConfirmedSegmentChannel};
};

// Segments added since the thread last looked; added rarely, so a mutex serves.
struct ConfirmatorNewSegments {
  sync::RawMutex mutex;
  std::vector<std::shared_ptr<ConfirmedSegment>> segments QUREL_GUARDED_BY(mutex);
};

ConfirmedDescriptor::ConfirmedDescriptor(OwnedMetadataDescriptor owned, std::shared_ptr<ConfirmedSegment> confirmed)
    : owned_(std::move(owned)), confirmed_(std::move(confirmed)) {
  confirmed_->queue(WatchdogAction::add, owned_);
}

ConfirmedDescriptor::~ConfirmedDescriptor() {
  if (confirmed_) {
    confirmed_->queue(WatchdogAction::remove, owned_);
  }
}

WatchdogConfirmator::WatchdogConfirmator(std::chrono::nanoseconds period)
    : new_segments_(std::make_shared<ConfirmatorNewSegments>()) {
  using Confirmed = std::pair<std::shared_ptr<ConfirmedSegment>, std::map<OwnedWatchdog, std::int32_t>>;
  auto confirmed = std::make_shared<std::vector<Confirmed>>();  // touched by the thread only
  auto body = [confirmed, fresh = new_segments_] {
    {
      sync::MutexLock lock(fresh->mutex);
      for (auto& segment : fresh->segments) {
        confirmed->emplace_back(std::move(segment), std::map<OwnedWatchdog, std::int32_t>{});
      }
      fresh->segments.clear();
    }
    for (auto& [segment, watchdogs] : *confirmed) {
      segment->collect_transactions(watchdogs);
    }
    for (auto& [segment, watchdogs] : *confirmed) {
      for (const auto& [watchdog, count] : watchdogs) {
        watchdog.word->fetch_or(watchdog.mask, std::memory_order_acq_rel);
      }
    }
  };
  task_ = std::make_unique<PeriodicTask>("Watchdog Confirmator", period, body, body);
}

WatchdogConfirmator::~WatchdogConfirmator() {
  task_.reset();
  // Nobody takes transactions any more: let descriptors dropped later go without waiting.
  sync::UniqueMutexLock lock(map_mutex_);
  for (auto& [id, segment] : segments_) {
    segment->close();
  }
}

ConfirmedDescriptor WatchdogConfirmator::add(const OwnedMetadataDescriptor& descriptor) {
  descriptor.confirm_watchdog();  // confirmed even before the thread's next run
  const auto id = descriptor.segment_id();
  // Transactions are sent outside the map's lock: a send may wait for room in the channel.
  std::shared_ptr<ConfirmedSegment> existing;
  {
    sync::SharedMutexLock lock(map_mutex_);
    if (auto found = segments_.find(id); found != segments_.end()) {
      existing = found->second;
    }
  }
  if (existing) {
    return ConfirmedDescriptor(descriptor, std::move(existing));
  }
  auto segment = std::make_shared<ConfirmedSegment>(descriptor.segment(), task_->waker());
  ConfirmedDescriptor made(descriptor, segment);
  {
    sync::UniqueMutexLock lock(map_mutex_);
    if (auto found = segments_.find(id); found != segments_.end()) {
      existing = found->second;
    } else {
      segments_.emplace(id, segment);
      sync::MutexLock fresh(new_segments_->mutex);
      new_segments_->segments.push_back(segment);
    }
  }
  if (existing) {
    // Another thread added this segment meanwhile: use its one. `made` and `segment` are
    // dropped together, `made`'s removal going into the channel nobody reads.
    return ConfirmedDescriptor(descriptor, std::move(existing));
  }
  return made;
}

std::uint64_t WatchdogConfirmator::wakeups() const { return task_->waker()->wakeups(); }

std::uint64_t WatchdogConfirmator::runs() const { return task_->runs(); }

ShmGlobal<WatchdogConfirmator>& global_confirmator() {
  // Never destroyed: the exit sequence finalises its value after static destruction began.
  static auto* global = new ShmGlobal<WatchdogConfirmator>(
      "GLOBAL_CONFIRMATOR", ShmGlobal<WatchdogConfirmator>::emplacing(std::chrono::milliseconds(50)));
  return *global;
}

}  // namespace qurel::shm
