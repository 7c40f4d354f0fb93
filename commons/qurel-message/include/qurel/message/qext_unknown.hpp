// QExtUnknown: one message extension kept generically: its header byte (id in bits 0-3, the
// mandatory bit 0x10, the encoding in bits 5-6; never the "more follows" bit 0x80) and its
// body: none, one varint, or a length-prefixed payload.
// Wire form: header byte, then the body of its encoding:
//   0x00 Unit  - nothing;   0x20 Q64 - one varint;   0x40 QBuf - varint length + bytes.
// The encoding 0x60 has no defined body: an extension using it cannot be decoded.
// It lives with the message model because the data messages keep unknown extensions; the
// codec reads and writes it (qurel/codec/extensions.hpp).
#pragma once

#include <qurel/buffers/qbuf.hpp>

#include <cstdint>
#include <variant>

namespace qurel::message {

inline constexpr std::uint8_t kExtIdMask = 0x0F;
inline constexpr std::uint8_t kExtMandatory = 0x10;
inline constexpr std::uint8_t kExtEncodingMask = 0x60;
inline constexpr std::uint8_t kExtMore = 0x80;

inline constexpr std::uint8_t kExtUnit = 0x00;
inline constexpr std::uint8_t kExtQ64 = 0x20;
inline constexpr std::uint8_t kExtQBuf = 0x40;

struct QExtUnknown {
  using Body = std::variant<std::monostate, std::uint64_t, buffers::QBuf>;

  std::uint8_t header = 0;
  Body body;

  std::uint8_t id() const { return header & kExtIdMask; }
  bool is_mandatory() const { return (header & kExtMandatory) != 0; }
  std::uint8_t encoding() const { return header & kExtEncodingMask; }
  // True when the body's kind is the one the header's encoding names.
  bool body_matches_encoding() const {
    switch (encoding()) {
      case kExtUnit: return std::holds_alternative<std::monostate>(body);
      case kExtQ64: return std::holds_alternative<std::uint64_t>(body);
      case kExtQBuf: return std::holds_alternative<buffers::QBuf>(body);
      default: return false;
    }
  }

  friend bool operator==(const QExtUnknown&, const QExtUnknown&) = default;
};

}  // namespace qurel::message
