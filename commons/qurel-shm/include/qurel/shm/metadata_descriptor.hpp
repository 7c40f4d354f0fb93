// The names of one chunk header:
//  MetadataDescriptor — the two numbers sent to partners (metadata segment id, header index);
//  OwnedMetadataDescriptor — a holder's handle in this process: the header and its watchdog
//    bit, keeping the metadata segment mapped;
//  AllocatedMetadataDescriptor — the allocating process's owning handle: dropping it stops
//    the validator watching the header and gives the header back to its storage.
// Thread safety: value types; the header they point at is shared and atomic.
#pragma once

#include <qurel/shm/chunk_header.hpp>

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <utility>

namespace qurel::shm {

class MetadataSegment;
class MetadataStorage;

struct MetadataDescriptor {
  std::uint16_t id = 0;
  std::uint16_t index = 0;
  friend bool operator==(const MetadataDescriptor&, const MetadataDescriptor&) = default;
};

class OwnedMetadataDescriptor {
 public:
  // `index` must be below kMetadataEntries: callers check outside input before.
  OwnedMetadataDescriptor(std::shared_ptr<MetadataSegment> segment, std::uint16_t index);

  ChunkHeaderType& header() const { return *header_; }
  const std::shared_ptr<MetadataSegment>& segment() const { return segment_; }
  std::uint16_t segment_id() const;
  MetadataDescriptor to_descriptor() const;

  std::atomic<std::uint64_t>& watchdog_word() const { return *watchdog_; }
  std::uint64_t watchdog_mask() const { return mask_; }
  // A holder's confirmation: sets the watchdog bit.
  void confirm_watchdog() const { watchdog_->fetch_or(mask_, std::memory_order_acq_rel); }
  // The allocator's validation: clears the bit; true when it had been set since the last one.
  bool validate_watchdog() const { return (watchdog_->fetch_and(~mask_, std::memory_order_acq_rel) & mask_) != 0; }

  // Equal and ordered by the address of their header.
  friend bool operator==(const OwnedMetadataDescriptor& a, const OwnedMetadataDescriptor& b) {
    return a.header_ == b.header_;
  }
  friend std::strong_ordering operator<=>(const OwnedMetadataDescriptor& a, const OwnedMetadataDescriptor& b) {
    return std::compare_three_way{}(a.header_, b.header_);
  }

 private:
  std::shared_ptr<MetadataSegment> segment_;
  ChunkHeaderType* header_;
  std::atomic<std::uint64_t>* watchdog_;
  std::uint64_t mask_;
};

class AllocatedMetadataDescriptor {
 public:
  // `home` is the storage to give the header back to; nullptr means GLOBAL_METADATA_STORAGE.
  // A storage other than the global one must outlive the descriptors it hands out.
  AllocatedMetadataDescriptor(OwnedMetadataDescriptor descriptor, MetadataStorage* home)
      : descriptor_(std::move(descriptor)), home_(home) {}
  AllocatedMetadataDescriptor(AllocatedMetadataDescriptor&& other) noexcept
      : descriptor_(std::move(other.descriptor_)), home_(other.home_), live_(std::exchange(other.live_, false)) {}
  // Releases the header this one held, then takes `other`'s.
  AllocatedMetadataDescriptor& operator=(AllocatedMetadataDescriptor&& other) noexcept {
    if (this != &other) {
      release();
      descriptor_ = std::move(other.descriptor_);
      home_ = other.home_;
      live_ = std::exchange(other.live_, false);
    }
    return *this;
  }
  AllocatedMetadataDescriptor(const AllocatedMetadataDescriptor&) = delete;
  AllocatedMetadataDescriptor& operator=(const AllocatedMetadataDescriptor&) = delete;
  // Sends the validator a removal for the header, then reclaims it (generation + 1).
  ~AllocatedMetadataDescriptor() { release(); }

  const OwnedMetadataDescriptor& descriptor() const { return descriptor_; }

 private:
  // The destructor's work; afterwards this holds nothing.
  void release() noexcept;

  OwnedMetadataDescriptor descriptor_;
  MetadataStorage* home_;
  bool live_ = true;
};

}  // namespace qurel::shm
