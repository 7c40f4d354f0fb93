#include <qurel/result/assert.hpp>
#include <qurel/shm/metadata_descriptor.hpp>
#include <qurel/shm/metadata_segment.hpp>
#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/subscription.hpp>
#include <qurel/shm/watchdog_validator.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <mutex>
#include <new>

namespace qurel::shm {

QResult<std::shared_ptr<MetadataSegment>> MetadataSegment::create() {
  auto segment = QTRY(Segment<std::uint16_t>::create(sizeof(Metadata)));
  // The fresh mapping is zeroed; constructing the block in place starts its atomics' lives.
  auto* metadata = new (segment.address()) Metadata();
  return std::make_shared<MetadataSegment>(std::move(segment), metadata);
}

QResult<std::shared_ptr<MetadataSegment>> MetadataSegment::open(std::uint16_t id) {
  auto segment = QTRY(Segment<std::uint16_t>::open(id));
  if (segment.len() < sizeof(Metadata)) {
    return std::unexpected(QERR("Metadata segment {} is too short: {} bytes mapped, {} needed", id, segment.len(),
                                sizeof(Metadata)));
  }
  auto* metadata = static_cast<Metadata*>(segment.address());
  return std::make_shared<MetadataSegment>(std::move(segment), metadata);
}

OwnedMetadataDescriptor::OwnedMetadataDescriptor(std::shared_ptr<MetadataSegment> segment, std::uint16_t index)
    : segment_(std::move(segment)) {
  QUREL_ASSERT(index < kMetadataEntries, "a header index is checked before it names a header");
  auto& metadata = segment_->metadata();
  header_ = &metadata.headers[index];
  watchdog_ = &metadata.watchdogs[index / 64];
  mask_ = std::uint64_t{1} << (index % 64);
}

std::uint16_t OwnedMetadataDescriptor::segment_id() const { return segment_->id(); }

MetadataDescriptor OwnedMetadataDescriptor::to_descriptor() const {
  const auto index = header_ - segment_->metadata().headers.data();
  return {segment_->id(), static_cast<std::uint16_t>(index)};
}

void AllocatedMetadataDescriptor::release() noexcept {
  if (!std::exchange(live_, false)) {
    return;
  }
  // A validator that was never made never watched this header; after the exit sequence
  // there is nobody left to tell.
  if (auto validator = global_validator().use_if_live()) {
    (*validator)->make_transaction(WatchdogAction::remove, descriptor_);
  }
  if (home_ != nullptr) {
    home_->reclaim(std::move(descriptor_));
  } else if (auto storage = global_metadata_storage().use()) {
    (*storage)->reclaim(std::move(descriptor_));
  }
}

QResult<std::unique_ptr<MetadataStorage>> MetadataStorage::create() {
  auto storage = std::make_unique<MetadataStorage>();
  QTRY(storage->add_segment());
  return storage;
}

QResult<void> MetadataStorage::add_segment() {
  sync::MutexLock lock(mutex_);
  return add_segment_locked();
}

QResult<void> MetadataStorage::add_segment_locked() {
  auto segment = QTRY(MetadataSegment::create());
  for (std::size_t i = 0; i < kMetadataEntries; ++i) {
    segment->metadata().headers[i].generation.store(0, std::memory_order_release);
    free_.emplace_back(segment, static_cast<std::uint16_t>(i));
  }
  return {};
}

std::optional<AllocatedMetadataDescriptor> MetadataStorage::allocate() {
  sync::UniqueMutexLock lock(mutex_);
  if (free_.empty() && !add_segment_locked()) {
    return std::nullopt;  // the provider reports an allocation failure
  }
  if (free_.empty()) {
    return std::nullopt;
  }
  auto descriptor = std::move(free_.front());
  free_.pop_front();
  lock.unlock();
  auto& header = descriptor.header();
  header.refcount.store(1, std::memory_order_release);
  header.watchdog_invalidated.store(false, std::memory_order_release);
  (void)descriptor.validate_watchdog();  // clears the bit
  return AllocatedMetadataDescriptor(std::move(descriptor), global_ ? nullptr : this);
}

void MetadataStorage::reclaim(OwnedMetadataDescriptor descriptor) {
  // Before the header is free again, so every reference made under the old generation fails.
  descriptor.header().generation.fetch_add(1, std::memory_order_acq_rel);
  sync::MutexLock lock(mutex_);
  free_.push_back(std::move(descriptor));
}

std::size_t MetadataStorage::free_count() const {
  sync::MutexLock lock(mutex_);
  return free_.size();
}

ShmGlobal<MetadataStorage>& global_metadata_storage() {
  // Never destroyed: the exit sequence finalises its value after static destruction began.
  static auto* global = new ShmGlobal<MetadataStorage>(
      "GLOBAL_METADATA_STORAGE", [](std::optional<MetadataStorage>& slot) -> QResult<void> {
        slot.emplace();
        slot->global_ = true;
        return slot->add_segment();
      });
  return *global;
}

QResult<OwnedMetadataDescriptor> Subscription::link(MetadataDescriptor descriptor) {
  if (descriptor.index >= kMetadataEntries) {
    return std::unexpected(QERR("Metadata descriptor index {} is out of range: a metadata segment has {} headers",
                                descriptor.index, kMetadataEntries));
  }
  {
    sync::SharedMutexLock lock(mutex_);
    if (auto found = segments_.find(descriptor.id); found != segments_.end()) {
      return OwnedMetadataDescriptor(found->second, descriptor.index);
    }
  }
  sync::UniqueMutexLock lock(mutex_);
  auto found = segments_.find(descriptor.id);
  if (found == segments_.end()) {
    auto opened = QTRY(MetadataSegment::open(descriptor.id));
    found = segments_.emplace(descriptor.id, std::move(opened)).first;
  }
  return OwnedMetadataDescriptor(found->second, descriptor.index);
}

std::size_t Subscription::segment_count() const {
  sync::SharedMutexLock lock(mutex_);
  return segments_.size();
}

ShmGlobal<Subscription>& global_metadata_subscription() {
  // Never destroyed: the exit sequence finalises its value after static destruction began.
  static auto* global =
      new ShmGlobal<Subscription>("GLOBAL_METADATA_SUBSCRIPTION", ShmGlobal<Subscription>::emplacing());
  return *global;
}

}  // namespace qurel::shm
