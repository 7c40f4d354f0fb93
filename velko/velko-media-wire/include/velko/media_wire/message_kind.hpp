// MessageKind: the first byte of every media payload on a track's video or audio key, which
// says what the rest is. The values are the wire's and never change.
// Thread safety: a plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velko::media_wire {

enum class MessageKind : std::uint8_t {
  // Whole frames: the legacy forms (0, 2, 6, 8) are only read; 5 and 10 are written.
  WholeFrameLegacy = 0,          // no flags byte
  WholeFrameLegacyPadded = 2,    // 9 unread bytes before the sequence, no flags byte
  WholeFrame = 5,                // flags; time since the publisher started
  WholeFramePadded = 6,          // flags, then 9 unread bytes before the sequence
  WholeFrameCaptureLegacy = 8,   // flags; time = capture time
  NackReport = 9,                // the publisher's NACK round-trip time
  WholeFrameCapture = 10,        // flags; time = capture time
  VideoChunk = 12,               // chunk header + payload
  DatagramNack = 13,             // packet sequences of lost chunks
  VideoRepair = 14,              // kind byte + repair body, over kind-12 chunks
  AudioChunk = 15,               // chunk header + payload
  AudioRepair = 16,              // kind byte + repair body, over kind-15 chunks
};

constexpr std::uint8_t to_byte(MessageKind kind) { return static_cast<std::uint8_t>(kind); }

// The kind of `payload`, or nothing for a payload shorter than 2 bytes or whose first byte
// is no known kind (a receiver ignores both without error).
std::optional<MessageKind> message_kind_of(std::span<const std::byte> payload);

}  // namespace velko::media_wire
