// PosixShmProviderBackend: the allocator of one POSIX data segment. Serves aligned chunks out
// of the segment's bytes with a first-fit free list kept in this process's own memory, so no
// partner can change what is free through the segment. Sizes are rounded up to the backend's
// alignment by layout_for().
// Thread safety: every member may be called from any thread (the free list has its mutex).
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/alloc_error.hpp>
#include <qurel/shm/chunk_header.hpp>
#include <qurel/shm/memory_layout.hpp>
#include <qurel/shm/posix_shm_segment.hpp>
#include <qurel/shm/shm_buf.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

namespace qurel::shm {

namespace detail {
class FreeListAllocator;
}

// A chunk just carved out of the segment: where it is for partners, and for this process.
struct AllocatedChunk {
  ChunkDescriptor descriptor;
  PtrInSegment data;
};

class PosixShmProviderBackend {
 public:
  // A segment of layout.size() bytes whose chunks are aligned to layout.alignment(). Errors:
  // those of PosixShmSegment::create (segment longer than 2^32 bytes, creation failure).
  static QResult<std::unique_ptr<PosixShmProviderBackend>> create(MemoryLayout layout);

  PosixShmProviderBackend(std::shared_ptr<PosixShmSegment> segment, AllocAlignment alignment);
  PosixShmProviderBackend(const PosixShmProviderBackend&) = delete;
  PosixShmProviderBackend& operator=(const PosixShmProviderBackend&) = delete;
  ~PosixShmProviderBackend();

  // The layout of the chunk to allocate for `layout`: its size rounded up to the backend's
  // alignment. Errors: ProviderIncompatibleLayout for an alignment above the backend's.
  std::expected<MemoryLayout, QLayoutError> layout_for(MemoryLayout layout) const;
  // Errors: OutOfMemory when no free range fits.
  std::expected<AllocatedChunk, ShmAllocError> alloc(MemoryLayout layout);
  // Gives back a chunk this backend allocated and has not freed yet.
  void free(const ChunkDescriptor& descriptor);

  const std::shared_ptr<PosixShmSegment>& segment() const { return segment_; }
  AllocAlignment alignment() const { return alignment_; }
  // Observability: bytes not allocated.
  std::size_t free_bytes() const;

 private:
  // Constant after construction.
  const std::shared_ptr<PosixShmSegment> segment_;
  const AllocAlignment alignment_;
  mutable sync::RawMutex mutex_;
  std::unique_ptr<detail::FreeListAllocator> allocator_ QUREL_GUARDED_BY(mutex_);
};

}  // namespace qurel::shm
