// Why an allocation from a shared-memory provider failed: ShmAllocError (no room in the data
// segment, or no chunk header to be had) and ShmLayoutAllocError, which also covers a layout
// that cannot be made or served. Ordinary values: a failed allocation is not a fault.
// Thread safety: value types.
#pragma once

#include <qurel/shm/memory_layout.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <variant>

namespace qurel::shm {

// OutOfMemory: the data segment has no free range large enough. Other: no chunk header (or
// no watchdog service) could be had.
enum class ShmAllocError : std::uint8_t { OutOfMemory, Other };

// Layout: the size or alignment asked for; Alloc: the allocation itself.
using ShmLayoutAllocError = std::variant<QLayoutError, ShmAllocError>;

}  // namespace qurel::shm

template <>
struct fmt::formatter<qurel::shm::ShmAllocError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::shm::ShmAllocError error, FormatContext& ctx) const {
    const std::string_view text =
        error == qurel::shm::ShmAllocError::OutOfMemory ? "out of memory" : "no chunk header available";
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

template <>
struct fmt::formatter<qurel::shm::ShmLayoutAllocError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::shm::ShmLayoutAllocError& error, FormatContext& ctx) const {
    return std::visit([&](auto kind) { return fmt::format_to(ctx.out(), "{}", kind); }, error);
  }
};
