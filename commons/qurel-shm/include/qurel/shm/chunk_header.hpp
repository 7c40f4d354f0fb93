// ChunkHeaderType: the 32-byte header of one shared-memory chunk, placed in a metadata
// segment and shared by every process that holds the chunk. Plain data: every field is
// accessed atomically (other processes change it at any time); which side may do what is
// said by the descriptors (metadata_descriptor.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qurel::shm {

// Where a chunk's bytes are: data segment id, byte offset in it, length as allocated.
struct ChunkDescriptor {
  std::uint32_t segment = 0;
  std::uint32_t chunk = 0;
  std::size_t len = 0;
  friend bool operator==(const ChunkDescriptor&, const ChunkDescriptor&) = default;
};

struct ChunkHeaderType {
  // Live handles in all processes plus references written for partners; 0: collectable.
  std::atomic<std::uint32_t> refcount;
  // Set by the allocating process's validator when nobody confirmed the chunk for a period.
  std::atomic<bool> watchdog_invalidated;
  std::uint8_t padding[3];
  // Incremented each time the header goes back to the storage; references carry it.
  std::atomic<std::uint32_t> generation;
  // The shared-memory protocol of the data chunk (0: POSIX).
  std::atomic<std::uint32_t> protocol;
  std::atomic<std::uint32_t> segment;
  std::atomic<std::uint32_t> chunk;
  std::atomic<std::uint64_t> len;

  // Writes segment, chunk and len (relaxed: published by the reference that follows).
  void set_data_descriptor(const ChunkDescriptor& descriptor) {
    segment.store(descriptor.segment, std::memory_order_relaxed);
    chunk.store(descriptor.chunk, std::memory_order_relaxed);
    len.store(descriptor.len, std::memory_order_relaxed);
  }
  ChunkDescriptor data_descriptor() const {
    return {segment.load(std::memory_order_relaxed), chunk.load(std::memory_order_relaxed),
            static_cast<std::size_t>(len.load(std::memory_order_relaxed))};
  }
};

// The layout other processes rely on.
static_assert(sizeof(ChunkHeaderType) == 32);
static_assert(offsetof(ChunkHeaderType, refcount) == 0);
static_assert(offsetof(ChunkHeaderType, watchdog_invalidated) == 4);
static_assert(offsetof(ChunkHeaderType, generation) == 8);
static_assert(offsetof(ChunkHeaderType, protocol) == 12);
static_assert(offsetof(ChunkHeaderType, segment) == 16);
static_assert(offsetof(ChunkHeaderType, chunk) == 20);
static_assert(offsetof(ChunkHeaderType, len) == 24);
// Lock-free atomics are plain memory operations, valid across processes; others are not.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "len is a 64-bit machine word");

}  // namespace qurel::shm
