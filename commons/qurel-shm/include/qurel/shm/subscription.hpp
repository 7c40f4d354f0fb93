// Subscription: the partners' metadata segments this process has opened, by id; turns a
// received MetadataDescriptor into a handle on the header. Segments stay open until the
// subscription ends (GLOBAL_METADATA_SUBSCRIPTION: at process exit).
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/metadata_descriptor.hpp>
#include <qurel/shm/shm_global.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

namespace qurel::shm {

class Subscription {
 public:
  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The header named by `descriptor` (it comes from a partner: checked before use). Opens
  // the metadata segment on first use, once however many threads ask. Errors: an index of
  // 32,768 or more; the segment's opening error ("Unable to open POSIX shm segment: ...");
  // a segment too short for its headers. The caller drops that buffer; a failed id is not
  // remembered, so the next link tries again.
  QResult<OwnedMetadataDescriptor> link(MetadataDescriptor descriptor);

  std::size_t segment_count() const;

 private:
  mutable sync::RawSharedMutex mutex_;
  std::map<std::uint16_t, std::shared_ptr<MetadataSegment>> segments_ QUREL_GUARDED_BY(mutex_);
};

// GLOBAL_METADATA_SUBSCRIPTION: made on first use.
ShmGlobal<Subscription>& global_metadata_subscription();

}  // namespace qurel::shm
