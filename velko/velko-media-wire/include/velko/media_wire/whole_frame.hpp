// Whole-frame messages: one encoded access unit in one payload, the form the pub/sub video
// publisher writes (kinds 5 and 10) and the six forms a receiver accepts (0, 2, 5, 6, 8, 10).
//
//   written:  kind (5 or 10) | flags | sequence u64 | time_us u64 | access unit
//
// Kind 10 carries the frame's capture time, kind 5 the time since its publisher started.
// The forms read differ in where the sequence and time sit, whether there is a flags byte and
// whether the time is a capture time; doc/media-wire.md has the table.
// Thread safety: pure functions over caller-owned bytes.
#pragma once

#include <velko/media_wire/message_kind.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velko::media_wire {

// Bits of the flags byte of whole frames.
namespace frame_flags {
inline constexpr std::uint8_t keyframe = 0x01;
inline constexpr std::uint8_t long_term_reference = 0x02;
inline constexpr std::uint8_t sealed = 0x04;  // the payload is an end-to-end envelope
}  // namespace frame_flags

// What a whole frame written by this system says about its time field.
enum class FrameTime : std::uint8_t {
  SincePublisherStart = 5,  // kind 5
  Capture = 10,             // kind 10
};

struct WholeFrameHeader {
  static constexpr std::size_t size = 18;

  FrameTime time_kind = FrameTime::SincePublisherStart;
  std::uint8_t flags = 0;  // frame_flags
  std::uint64_t sequence = 0;
  std::uint64_t time_us = 0;

  // Writes the 18 header bytes at the front of `buffer`; false, writing nothing, when it is
  // shorter than 18 bytes.
  bool write(std::span<std::byte> buffer) const;

  // Appends the header and then `payload` to `out`.
  void append(std::vector<std::byte>& out, std::span<const std::byte> payload) const;
};

// A whole frame as read. The payload view lives as long as the input.
struct WholeFrame {
  MessageKind kind = MessageKind::WholeFrame;
  std::uint64_t sequence = 0;
  std::uint64_t time_us = 0;
  // Kinds 8 and 10 only, and only when the time field is not 0.
  std::optional<std::uint64_t> capture_us;
  // The flags byte; 0 for kinds 0 and 2, which have none.
  std::uint8_t flags = 0;
  // From the flags; nothing for kinds 0 and 2, whose keyframe flag comes from the NAL types
  // of the payload (keyframe_from_nal_types).
  std::optional<bool> keyframe;
  std::span<const std::byte> payload;
};

// Reads a whole frame of any accepted form; nothing for another kind or a message shorter
// than its form's minimum (17 for kind 0, 26 for kind 2, 27 for kind 6, 18 otherwise).
std::optional<WholeFrame> parse_whole_frame(std::span<const std::byte> message);

// The keyframe rule for frames without a flags byte, over the first byte of every NAL unit
// of the access unit: an H.264 IDR (type 5) anywhere wins; failing that an H.265 IDR or CRA
// (types 19 to 21); otherwise not a keyframe.
bool keyframe_from_nal_types(std::span<const std::uint8_t> nal_first_bytes);

}  // namespace velko::media_wire
