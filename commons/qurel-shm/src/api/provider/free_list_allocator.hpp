// FreeListAllocator: first-fit allocation of aligned byte ranges out of one region, with the
// free ranges in an ordered map (offset -> length) that merges neighbours on free. It lives
// in process memory: the region's bytes are never read. Lack of room is an ordinary result.
// Thread safety: none; the backend guards it with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace qurel::shm::detail {

class FreeListAllocator {
 public:
  // Manages offsets [0, len) of a region whose first byte is at address `base` (alignment is
  // of addresses, not offsets).
  FreeListAllocator(std::uintptr_t base, std::size_t len);

  // The offset of `size` (non-zero) free bytes whose address is a multiple of `align` (a power
  // of two), now allocated; nothing when no free range holds them.
  std::optional<std::size_t> alloc(std::size_t size, std::size_t align);
  // Gives back [offset, offset + size), which must be an allocated range.
  void free(std::size_t offset, std::size_t size);

  std::size_t free_bytes() const { return free_bytes_; }
  std::size_t free_ranges() const { return free_.size(); }

 private:
  std::uintptr_t base_;
  std::size_t len_;
  std::map<std::size_t, std::size_t> free_;
  std::size_t free_bytes_ = 0;
};

}  // namespace qurel::shm::detail
