#include <qurel/result/assert.hpp>
#include <qurel/shm/posix_shm_provider_backend.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include "api/provider/free_list_allocator.hpp"
#include "shm_log.hpp"

#include <algorithm>

namespace qurel::shm {

namespace {
// Offsets in a data segment are uint32_t.
constexpr std::size_t kMaxManaged = std::size_t{1} << 32;
}  // namespace

QResult<std::unique_ptr<PosixShmProviderBackend>> PosixShmProviderBackend::create(MemoryLayout layout) {
  auto segment = QTRY(PosixShmSegment::create(layout.size()));
  auto backend = std::make_unique<PosixShmProviderBackend>(std::move(segment), layout.alignment());
  SHM_LOG(trace, posix_backend, "Created PosixShmProviderBackend id {}, layout {}", backend->segment_->id(), layout);
  return backend;
}

PosixShmProviderBackend::PosixShmProviderBackend(std::shared_ptr<PosixShmSegment> segment, AllocAlignment alignment)
    : segment_(std::move(segment)),
      alignment_(alignment),
      allocator_(std::make_unique<detail::FreeListAllocator>(reinterpret_cast<std::uintptr_t>(segment_->address()),
                                                             std::min(segment_->len(), kMaxManaged))) {}

PosixShmProviderBackend::~PosixShmProviderBackend() = default;

std::expected<MemoryLayout, QLayoutError> PosixShmProviderBackend::layout_for(MemoryLayout layout) const {
  if (alignment_.pow < layout.alignment().pow) {
    return std::unexpected(QLayoutError::ProviderIncompatibleLayout);
  }
  const std::size_t mask = ~std::size_t{0} << alignment_.pow;
  QUREL_ASSERT(layout.size() <= mask, fmt::format("The given size {} exceeded the maximum {}", layout.size(), mask));
  const std::size_t rounded = (layout.size() + alignment_.bytes() - 1) & mask;
  return MemoryLayout::create(rounded, alignment_);
}

std::expected<AllocatedChunk, ShmAllocError> PosixShmProviderBackend::alloc(MemoryLayout layout) {
  SHM_LOG(trace, posix_backend, "PosixShmProviderBackend alloc layout: {}", layout);
  std::optional<std::size_t> offset;
  {
    sync::MutexLock lock(mutex_);
    offset = allocator_->alloc(layout.size(), layout.alignment().bytes());
  }
  if (!offset) {
    return std::unexpected(ShmAllocError::OutOfMemory);
  }
  return AllocatedChunk{
      .descriptor = {.segment = segment_->id(), .chunk = static_cast<std::uint32_t>(*offset), .len = layout.size()},
      .data = {.segment = segment_, .ptr = segment_->address() + *offset},
  };
}

void PosixShmProviderBackend::free(const ChunkDescriptor& descriptor) {
  sync::MutexLock lock(mutex_);
  allocator_->free(descriptor.chunk, descriptor.len);
}

std::size_t PosixShmProviderBackend::free_bytes() const {
  sync::MutexLock lock(mutex_);
  return allocator_->free_bytes();
}

}  // namespace qurel::shm
