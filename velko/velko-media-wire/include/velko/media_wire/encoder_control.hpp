// Encoder-control messages, sent by an operator on a track's encoder key ("{video key}/encoder"):
//
//   command u8 | version 1 | 6 reserved bytes (written 0, not read) | argument
//
// Commands: 1 and 2 keyframe request (no argument); 4 codec switch (the encoder's name as UTF-8
// text); 5 long-term-reference acknowledgement (u64 big-endian frame sequence, so at least 16
// bytes). Anything else, a message under 8 bytes or another version is ignored. When a track
// seals its traffic end to end, the whole message is an envelope that the publisher opens first.
// Thread safety: pure functions over caller-owned bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace velko::media_wire {

inline constexpr std::size_t encoder_control_header_size = 8;

struct KeyframeRequest {
  std::uint8_t command = 1;  // 1 or 2; both ask for the same
  bool operator==(const KeyframeRequest&) const = default;
};
// The view lives as long as the input: white space around the name is trimmed away; the name
// is valid UTF-8 and not empty.
struct CodecSwitch {
  std::string_view encoder;
  bool operator==(const CodecSwitch&) const = default;
};
struct LongTermReferenceAck {
  std::uint64_t sequence = 0;
  bool operator==(const LongTermReferenceAck&) const = default;
};
using EncoderCommand = std::variant<KeyframeRequest, CodecSwitch, LongTermReferenceAck>;

// The command of a message; nothing when it is to be ignored: under 8 bytes, version not 1,
// an unknown command, a codec switch without a valid, non-blank name, an acknowledgement
// under 16 bytes.
std::optional<EncoderCommand> parse_encoder_control(std::span<const std::byte> message);

// Writes `command` into `out`, replacing its contents.
void write_encoder_control(std::vector<std::byte>& out, const EncoderCommand& command);

// The keyframe request a receiver sends: 1, 1, 0, 0, 0, 0, 0, 0.
constexpr std::array<std::byte, encoder_control_header_size> keyframe_request() {
  return {std::byte{1}, std::byte{1}, std::byte{0}, std::byte{0},
          std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}};
}

}  // namespace velko::media_wire
