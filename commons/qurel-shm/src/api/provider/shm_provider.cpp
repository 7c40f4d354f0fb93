#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/shm_provider.hpp>
#include <qurel/shm/watchdog_confirmator.hpp>
#include <qurel/shm/watchdog_validator.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include "shm_log.hpp"

#include <algorithm>
#include <optional>

namespace qurel::shm {

std::shared_ptr<ShmProvider> ShmProvider::create(std::unique_ptr<PosixShmProviderBackend> backend) {
  return std::make_shared<ShmProvider>(std::move(backend));
}

ShmProvider::~ShmProvider() {
  // The backend goes first; buffers still out keep the data segment mapped.
  backend_.reset();
  sync::MutexLock lock(busy_mutex_);
  busy_.clear();  // every remaining header back to the storage, held by partners or not
}

std::size_t ShmProvider::busy_count() const {
  sync::MutexLock lock(busy_mutex_);
  return busy_.size();
}

void ShmProvider::add_busy(BusyChunk chunk) {
  sync::MutexLock lock(busy_mutex_);
  busy_.push_back(std::move(chunk));
}

std::size_t ShmProvider::collect_garbage() {
  SHM_LOG(trace, provider, "Running Garbage Collector");
  std::size_t largest = 0;
  std::vector<BusyChunk> collected;
  {
    sync::MutexLock lock(busy_mutex_);
    for (std::size_t i = 0; i < busy_.size();) {
      auto& header = busy_[i].metadata.descriptor().header();
      if (header.refcount.load(std::memory_order_acquire) != 0 &&
          !header.watchdog_invalidated.load(std::memory_order_acquire)) {
        ++i;
        continue;
      }
      SHM_LOG(trace, provider, "Garbage Collecting Chunk: {}", busy_[i]);
      backend_->free(busy_[i].descriptor());
      largest = std::max(largest, busy_[i].descriptor().len);
      collected.push_back(std::move(busy_[i]));
      if (i + 1 != busy_.size()) {
        busy_[i] = std::move(busy_.back());  // examined next, at the same position
      }
      busy_.pop_back();
    }
  }
  // The headers go back (validator removal, reclaim) outside the busy list's lock.
  collected.clear();
  return largest;
}

std::expected<QShmMut, ShmLayoutAllocError> AllocBuilder::wait() && {
  auto layout = MemoryLayout::try_from(size_);
  if (!layout) {
    return std::unexpected(layout.error());
  }
  auto& backend = *provider_.backend_;
  auto chunk_layout = backend.layout_for(*layout);
  if (!chunk_layout) {
    return std::unexpected(QLayoutError::ProviderIncompatibleLayout);
  }

  // A header and its confirmation; each gives itself back if a later step fails.
  std::optional<AllocatedMetadataDescriptor> metadata;
  if (auto storage = global_metadata_storage().use()) {
    metadata = (*storage)->allocate();
  }
  if (!metadata) {
    return std::unexpected(ShmAllocError::Other);
  }
  std::optional<ConfirmedDescriptor> confirmed;
  if (auto confirmator = global_confirmator().use()) {
    confirmed.emplace((*confirmator)->add(metadata->descriptor()));
  } else {
    return std::unexpected(ShmAllocError::Other);
  }

  auto chunk = backend.alloc(*chunk_layout);
  if (!chunk) {
    const std::size_t largest = provider_.collect_garbage();
    if (largest < chunk_layout->size()) {
      return std::unexpected(chunk.error());  // what was collected stays free
    }
    chunk = backend.alloc(*chunk_layout);
    if (!chunk) {
      return std::unexpected(chunk.error());
    }
  }

  auto& header = metadata->descriptor().header();
  header.set_data_descriptor(chunk->descriptor);
  header.protocol.store(kPosixProtocolId, std::memory_order_relaxed);
  if (auto validator = global_validator().use()) {
    (*validator)->add(metadata->descriptor());
  } else {
    backend.free(chunk->descriptor);
    return std::unexpected(ShmAllocError::Other);
  }
  const ShmBufInfo info{
      .data_len = size_,
      .metadata = metadata->descriptor().to_descriptor(),
      .generation = header.generation.load(std::memory_order_acquire),
  };
  provider_.add_busy(BusyChunk{.metadata = std::move(*metadata), .chunk = chunk->descriptor});
  return QShmMut(std::make_shared<ShmBufInner>(std::move(*confirmed), std::move(chunk->data), info));
}

}  // namespace qurel::shm
