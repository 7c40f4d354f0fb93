// MemoryLayout: the size and alignment of a chunk to allocate, and QLayoutError, why a layout
// cannot be made or served. A layout always has a non-zero size and an alignment of 2^pow
// bytes (pow below 64).
// Thread safety: value types.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace qurel::shm {

enum class QLayoutError : std::uint8_t { IncorrectLayoutArgs, ProviderIncompatibleLayout };

// An alignment of 2^pow bytes.
struct AllocAlignment {
  std::uint8_t pow = 0;

  std::size_t bytes() const { return std::size_t{1} << pow; }
  friend bool operator==(const AllocAlignment&, const AllocAlignment&) = default;
};

class MemoryLayout {
 public:
  // `size` bytes aligned to 1 byte. Errors: IncorrectLayoutArgs for a size of 0.
  static std::expected<MemoryLayout, QLayoutError> try_from(std::size_t size) { return create(size, {}); }
  // Errors: IncorrectLayoutArgs for a size of 0 or an alignment of 2^64 or more.
  static std::expected<MemoryLayout, QLayoutError> create(std::size_t size, AllocAlignment alignment) {
    if (size == 0 || alignment.pow >= 64) {
      return std::unexpected(QLayoutError::IncorrectLayoutArgs);
    }
    return MemoryLayout(size, alignment);
  }

  std::size_t size() const { return size_; }
  AllocAlignment alignment() const { return alignment_; }
  friend bool operator==(const MemoryLayout&, const MemoryLayout&) = default;

 private:
  MemoryLayout(std::size_t size, AllocAlignment alignment) : size_(size), alignment_(alignment) {}

  std::size_t size_;
  AllocAlignment alignment_;
};

}  // namespace qurel::shm

template <>
struct fmt::formatter<qurel::shm::QLayoutError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::shm::QLayoutError error, FormatContext& ctx) const {
    const std::string_view text = error == qurel::shm::QLayoutError::IncorrectLayoutArgs
                                      ? "incorrect layout arguments"
                                      : "layout is incompatible with the provider";
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

template <>
struct fmt::formatter<qurel::shm::MemoryLayout> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::shm::MemoryLayout& layout, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "MemoryLayout {{ size: {}, alignment: AllocAlignment {{ pow: {} }} }}",
                          layout.size(), layout.alignment().pow);
  }
};
