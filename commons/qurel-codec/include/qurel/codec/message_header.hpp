// The header byte that starts every message: bits 0-4 the message id, bits 5-7 flags. The
// flag 0x80 says that extensions follow the message's fixed fields. Network and transport
// message ids never overlap, so a reader inside a frame can tell where the frame ends.
#pragma once

#include <cstdint>

namespace qurel::codec {

inline constexpr std::uint8_t kMessageIdMask = 0x1F;
inline constexpr std::uint8_t kFlagExtensions = 0x80;

constexpr std::uint8_t message_id(std::uint8_t header) { return header & kMessageIdMask; }
constexpr std::uint8_t message_flags(std::uint8_t header) { return header & ~kMessageIdMask & 0xFF; }
constexpr bool has_flag(std::uint8_t header, std::uint8_t flag) { return (header & flag) != 0; }

}  // namespace qurel::codec
