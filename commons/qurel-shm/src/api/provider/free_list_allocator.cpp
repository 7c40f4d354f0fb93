#include "api/provider/free_list_allocator.hpp"

#include <qurel/result/assert.hpp>

#include <iterator>

namespace qurel::shm::detail {

FreeListAllocator::FreeListAllocator(std::uintptr_t base, std::size_t len) : base_(base), len_(len) {
  if (len > 0) {
    free_.emplace(0, len);
    free_bytes_ = len;
  }
}

std::optional<std::size_t> FreeListAllocator::alloc(std::size_t size, std::size_t align) {
  QUREL_ASSERT(size > 0 && align > 0 && (align & (align - 1)) == 0, "a layout has a size and a power-of-two alignment");
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    const auto [start, length] = *it;
    // The first aligned address in the range; an alignment beyond the address space fits nowhere.
    std::uintptr_t address = 0;
    if (__builtin_add_overflow(base_ + start, align - 1, &address)) {
      continue;
    }
    address &= ~static_cast<std::uintptr_t>(align - 1);
    const std::size_t offset = address - base_;
    const std::size_t gap = offset - start;
    if (gap > length || size > length - gap) {
      continue;
    }
    free_.erase(it);
    if (gap > 0) {
      free_.emplace(start, gap);
    }
    if (const std::size_t tail = length - gap - size; tail > 0) {
      free_.emplace(offset + size, tail);
    }
    free_bytes_ -= size;
    return offset;
  }
  return std::nullopt;
}

void FreeListAllocator::free(std::size_t offset, std::size_t size) {
  QUREL_ASSERT(size > 0 && offset <= len_ && size <= len_ - offset, "a freed range lies inside the region");
  auto next = free_.lower_bound(offset);
  QUREL_ASSERT(next == free_.end() || offset + size <= next->first, "a freed range is not free already");
  std::size_t start = offset;
  std::size_t length = size;
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    QUREL_ASSERT(prev->first + prev->second <= offset, "a freed range is not free already");
    if (prev->first + prev->second == offset) {
      start = prev->first;
      length += prev->second;
      free_.erase(prev);
    }
  }
  if (next != free_.end() && offset + size == next->first) {
    length += next->second;
    free_.erase(next);
  }
  free_.emplace(start, length);
  free_bytes_ += size;
}

}  // namespace qurel::shm::detail
