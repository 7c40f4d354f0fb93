// QurelIdProto: a node's non-zero 128-bit identifier, held as 16 bytes least significant
// first (the order the wire forms use). Ordered lexicographically over those 16 bytes, which
// is not numeric order. Displayed as lower-case hex of the value without leading zeros.
// Thread safety: a plain value type.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qurel::protocol {

class QurelIdProto {
 public:
  static constexpr std::size_t kMaxSize = 16;

  // A uniformly random non-zero id drawn from the operating system's random source.
  static QurelIdProto rand();

  // Reads the lower-case hex text of the value ("1" is id 1; one leading "+" allowed).
  // Errors (message "Invalid id: {text} - {cause}"): upper-case letters, empty text, a
  // leading "0", a non-hex digit, more than 128 bits, the value 0. Callers report them.
  static QResult<QurelIdProto> from_str(std::string_view text);

  // 1 to 16 bytes, least significant first. Errors: more than 16 bytes, or the value 0.
  static QResult<QurelIdProto> try_from(std::span<const std::uint8_t> bytes);

  // The 16 stored bytes, least significant first.
  const std::array<std::uint8_t, kMaxSize>& to_le_bytes() const { return bytes_; }
  // The significant bytes: 16 minus the number of zero bytes at the most significant end.
  // Always 1 to 16, since the value is never 0.
  std::size_t size() const;
  // The first `size()` stored bytes: what the wire forms carry. Valid while this id lives.
  std::span<const std::uint8_t> significant_bytes() const { return {bytes_.data(), size()}; }

  std::string to_string() const;

  friend bool operator==(const QurelIdProto&, const QurelIdProto&) = default;
  friend std::strong_ordering operator<=>(const QurelIdProto&, const QurelIdProto&) = default;

 private:
  explicit QurelIdProto(const std::array<std::uint8_t, kMaxSize>& bytes) : bytes_(bytes) {}

  std::array<std::uint8_t, kMaxSize> bytes_;
};

// The short form of an id shown in face displays: the first 8 characters of its display.
struct ShortQurelIdProto {
  QurelIdProto id;
};

inline ShortQurelIdProto short_id(const QurelIdProto& id) { return ShortQurelIdProto{id}; }

}  // namespace qurel::protocol

template <>
struct std::hash<qurel::protocol::QurelIdProto> {
  std::size_t operator()(const qurel::protocol::QurelIdProto& id) const noexcept;
};

template <>
struct fmt::formatter<qurel::protocol::QurelIdProto> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::QurelIdProto& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<qurel::protocol::ShortQurelIdProto> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::ShortQurelIdProto& short_id, FormatContext& ctx) const {
    const std::string text = short_id.id.to_string();
    return fmt::formatter<std::string_view>::format(std::string_view(text).substr(0, 8), ctx);
  }
};
