// ChunkHeader: the 32 bytes at the front of every video (kind 12) and audio (kind 15) chunk
// message; the chunk payload is everything after them. The header carries no payload length.
//
//   0 kind | 1 version (1) | 2 flags | 3 reliable (1 or 0) | 4 packet_seq u64 |
//   12 frame_seq u64 | 20 chunk_index u16 | 22 chunk_count u16 | 24 capture_us u64
//
// All integers big-endian. Bits 4..7 of the flags byte are written 0 and dropped on reading;
// `reliable` is true only for the byte value 1.
// Thread safety: a plain value type.
#pragma once

#include <velko/media_wire/message_kind.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velko::media_wire {

// Bits of ChunkHeader::flags.
namespace chunk_flags {
inline constexpr std::uint8_t keyframe = 0x01;
inline constexpr std::uint8_t retransmitted = 0x02;  // a copy re-sent in answer to a NACK
inline constexpr std::uint8_t discontinuity = 0x04;  // audio: the frame follows a gap
inline constexpr std::uint8_t sealed = 0x08;         // frame bytes sealed end to end
inline constexpr std::uint8_t defined = 0x0F;
}  // namespace chunk_flags

struct ChunkHeader {
  static constexpr std::size_t size = 32;
  static constexpr std::uint8_t version = 1;

  std::uint64_t packet_seq = 0;  // one higher for every chunk message of a sender
  std::uint64_t frame_seq = 0;   // shared by every chunk of one frame
  std::uint64_t capture_us = 0;  // 0 when unknown
  std::uint16_t chunk_index = 0;
  std::uint16_t chunk_count = 0;
  std::uint8_t flags = 0;  // chunk_flags
  bool reliable = false;   // a whole frame sent in reliable wire mode

  // Writes the 32 header bytes at the front of `buffer` with `kind` and version 1; bytes
  // after the first 32 are not touched. Returns false, writing nothing, when `buffer` is
  // shorter than 32 bytes.
  bool write(std::span<std::byte> buffer, MessageKind kind) const;

  // The header of a video chunk (kind 12); nothing when `message` is shorter than 32 bytes
  // or its kind or version differ. Longer messages are accepted: the rest is payload.
  static std::optional<ChunkHeader> parse(std::span<const std::byte> message);

  // As parse, for a chunk of the given kind (VideoChunk or AudioChunk).
  static std::optional<ChunkHeader> parse_typed(std::span<const std::byte> message, MessageKind kind);

  bool operator==(const ChunkHeader&) const = default;
};

// The payload of a chunk message whose header parsed: everything after the first 32 bytes.
// The view lives as long as `message`.
inline std::span<const std::byte> chunk_payload(std::span<const std::byte> message) {
  return message.size() > ChunkHeader::size ? message.subspan(ChunkHeader::size) : std::span<const std::byte>{};
}

}  // namespace velko::media_wire
