// Bits: a sequence-number or request-id width, codes 0-3 for 8, 16, 32, 64 bits; text form
// "8bit" ... "64bit", debug names "U8" ... "U64".
// Resolution: one byte of two Bits fields: bits 0-1 the frame sequence-number width, bits
// 2-3 the request-id width. The default 0x0A is 32 bits for both.
// Thread safety: plain value types.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace qurel::protocol {

enum class Bits : std::uint8_t { U8 = 0, U16 = 1, U32 = 2, U64 = 3 };

// "8bit", "16bit", "32bit" or "64bit".
std::string_view bits_to_str(Bits b);
// "U8", "U16", "U32" or "U64".
std::string_view bits_debug_name(Bits b);
// One of the four text forms, matched exactly. Error: "unknown variant `{}`, expected one of
// `8bit`, `16bit`, `32bit`, `64bit`".
QResult<Bits> bits_from_str(std::string_view text);
// The largest sequence number of that width: 0x7F, 0x3FFF, 0x0FFFFFFF, 0xFFFFFFFF (the
// values one, two, four and five varint bytes carry, capped at 32 bits).
std::uint32_t bits_mask(Bits b);

class Resolution {
 public:
  enum class Field : std::uint8_t { FrameSN = 0, RequestID = 2 };

  static constexpr std::uint8_t kDefault = 0x0A;

  constexpr Resolution() = default;
  // Any byte; only bits 0-3 carry fields, the rest are kept as given.
  static constexpr Resolution from_u8(std::uint8_t byte) { return Resolution(byte); }

  constexpr std::uint8_t as_u8() const { return byte_; }
  constexpr Bits get(Field f) const {
    return static_cast<Bits>((byte_ >> static_cast<std::uint8_t>(f)) & 0x03);
  }
  constexpr void set(Field f, Bits b) {
    const auto shift = static_cast<std::uint8_t>(f);
    byte_ = static_cast<std::uint8_t>((byte_ & ~(0x03 << shift)) | (static_cast<std::uint8_t>(b) << shift));
  }

  friend constexpr bool operator==(Resolution, Resolution) = default;

 private:
  constexpr explicit Resolution(std::uint8_t byte) : byte_(byte) {}

  std::uint8_t byte_ = kDefault;
};

}  // namespace qurel::protocol

template <>
struct fmt::formatter<qurel::protocol::Bits> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::Bits b, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::protocol::bits_to_str(b), ctx);
  }
};
