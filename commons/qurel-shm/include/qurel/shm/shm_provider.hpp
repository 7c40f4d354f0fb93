// ShmProvider: hands out chunks of its backend's data segment as shared-memory buffers. Each
// allocation takes a chunk header from GLOBAL_METADATA_STORAGE, confirms it (GLOBAL_CONFIRMATOR)
// and has it validated (GLOBAL_VALIDATOR), and records the chunk as busy. Chunks are not freed
// when their handles drop: an allocation that does not fit collects every busy chunk that no
// process counts any more, or whose watchdog was invalidated (its holders died), then tries
// once more.
// Owns the backend and the busy chunks: dropping the provider gives the backend up first
// (the segment stays mapped while buffers use it), then every busy chunk's header, whether
// or not partners still hold the chunk. Shared by std::shared_ptr.
// Thread safety: alloc() from any thread. Lock order: busy list, then the backend's.
#pragma once

#include <qurel/shm/alloc_error.hpp>
#include <qurel/shm/metadata_descriptor.hpp>
#include <qurel/shm/posix_shm_provider_backend.hpp>
#include <qurel/shm/shm_buf.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

namespace qurel::shm {

// A chunk allocated and not collected yet: its owning header and where its bytes are. The
// descriptor is this process's record of what it allocated, not the header's copy, which
// partners can write.
struct BusyChunk {
  AllocatedMetadataDescriptor metadata;
  ChunkDescriptor chunk;

  const ChunkDescriptor& descriptor() const { return chunk; }
};

class ShmProvider;

// A pending allocation of `size` bytes; wait() runs it on the calling thread.
class AllocBuilder {
 public:
  AllocBuilder(ShmProvider& provider, std::size_t size) : provider_(provider), size_(size) {}

  // The new buffer, refcount 1, owned by the caller. Errors: Layout IncorrectLayoutArgs for a
  // size of 0, Layout ProviderIncompatibleLayout, Alloc Other without a chunk header, Alloc
  // OutOfMemory when nothing fits even after collection. A failure gives back what it took.
  std::expected<QShmMut, ShmLayoutAllocError> wait() &&;

 private:
  ShmProvider& provider_;
  std::size_t size_;
};

class ShmProvider {
 public:
  static std::shared_ptr<ShmProvider> create(std::unique_ptr<PosixShmProviderBackend> backend);

  explicit ShmProvider(std::unique_ptr<PosixShmProviderBackend> backend) : backend_(std::move(backend)) {}
  ShmProvider(const ShmProvider&) = delete;
  ShmProvider& operator=(const ShmProvider&) = delete;
  ~ShmProvider();

  // `size` bytes; the builder must not outlive this provider.
  AllocBuilder alloc(std::size_t size) { return AllocBuilder(*this, size); }

  const PosixShmProviderBackend& backend() const { return *backend_; }
  // Observability: chunks allocated and not collected.
  std::size_t busy_count() const;

 private:
  friend class AllocBuilder;
  // Frees every busy chunk nobody counts or whose watchdog was invalidated; returns the
  // largest length freed (0 when none).
  std::size_t collect_garbage();
  void add_busy(BusyChunk chunk);

  // Constant after construction (reset first by the destructor).
  std::unique_ptr<PosixShmProviderBackend> backend_;
  mutable sync::RawMutex busy_mutex_;
  // In allocation order (collection reorders it).
  std::vector<BusyChunk> busy_ QUREL_GUARDED_BY(busy_mutex_);
};

}  // namespace qurel::shm

template <>
struct fmt::formatter<qurel::shm::BusyChunk> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::shm::BusyChunk& busy, FormatContext& ctx) const {
    const auto header = busy.metadata.descriptor().to_descriptor();
    return fmt::format_to(ctx.out(), "BusyChunk {{ metadata: {}:{}, segment: {}, chunk: {}, len: {} }}", header.id,
                          header.index, busy.chunk.segment, busy.chunk.chunk, busy.chunk.len);
  }
};
