// MetadataStorage: the pool of free chunk headers, first in first out, growing by one
// metadata segment of 32,768 headers whenever it runs dry; never shrinking. Its global,
// GLOBAL_METADATA_STORAGE, serves every provider of the process.
// Who owns what: an allocated header belongs to the allocating process until its
// AllocatedMetadataDescriptor is dropped; if a holder in another process dies, the
// allocator's validator marks the header invalidated and the allocator collects it.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/metadata_descriptor.hpp>
#include <qurel/shm/shm_global.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qurel::shm {

class MetadataStorage {
 public:
  // An empty storage: add_segment() fills it, allocate() grows it on demand.
  MetadataStorage() = default;
  MetadataStorage(const MetadataStorage&) = delete;
  MetadataStorage& operator=(const MetadataStorage&) = delete;

  // A storage with its first metadata segment. Errors: that segment's creation error.
  static QResult<std::unique_ptr<MetadataStorage>> create();

  // Creates one metadata segment and queues its 32,768 headers (generation 0).
  QResult<void> add_segment();

  // The oldest free header, now refcount 1, not invalidated, watchdog bit clear; the caller
  // owns it until the returned descriptor is dropped. Nothing when no segment can be made.
  std::optional<AllocatedMetadataDescriptor> allocate();

  // Gives a header back: its generation moves on first (stale references stop matching),
  // then it joins the back of the queue.
  void reclaim(OwnedMetadataDescriptor descriptor);

  std::size_t free_count() const;

 private:
  friend ShmGlobal<MetadataStorage>& global_metadata_storage();
  QResult<void> add_segment_locked() QUREL_REQUIRES(mutex_);

  // Set once by the global's construction: its headers go back through the global.
  bool global_ = false;
  mutable sync::RawMutex mutex_;
  std::deque<OwnedMetadataDescriptor> free_ QUREL_GUARDED_BY(mutex_);
};

// GLOBAL_METADATA_STORAGE: made (with its first segment) on first use; a failed first
// segment leaves it absent, the access gets the error and the next access tries again.
ShmGlobal<MetadataStorage>& global_metadata_storage();

}  // namespace qurel::shm
