// The operator side's frame records: video_receive::Codec, EncodedFrame (a complete encoded
// frame the depacketizer rebuilt, on its way to the decoder thread) and VideoFrame (one decoded,
// tightly packed RGBA frame in the receiver's queue); and annex_b_nal_first_bytes, the NAL scan
// that codec detection and keyframe detection share.
// Thread safety: plain values and pure functions.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velko::media::video_receive {

class Codec {
 public:
  enum Value : std::uint8_t { H264, H265, Av1 };
  constexpr Codec(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): an enum's stand-in

  // Trims surrounding whitespace and ASCII case: "h264"/"avc", "h265"/"hevc", "av1"; any other
  // text (the empty one included) gives nothing.
  static std::optional<Codec> from_str(std::string_view text);

  constexpr Value value() const { return value_; }
  constexpr bool operator==(const Codec&) const = default;
  // "H264", "H265", "Av1".
  std::string_view debug_name() const;

 private:
  Value value_;
};

struct EncodedFrame {
  std::optional<std::uint64_t> capture_timestamp_us;  // sender's capture time, epoch µs
  std::vector<std::uint8_t> data;                     // Annex-B access unit, or AV1 OBUs
  std::uint64_t sequence = 0;
  bool keyframe = false;
};

struct VideoFrame {
  std::optional<std::uint64_t> capture_timestamp_us;  // absent when unknown
  std::vector<std::uint8_t> rgba;                     // width × height × 4, rows of width × 4, top first
  std::uint64_t sequence = 0;                         // 0 when unknown
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;  // false when unknown
};

// The first byte (the NAL header) after every Annex-B start code (00 00 01 or 00 00 00 01); a
// start code in the last 3 bytes yields nothing.
std::vector<std::uint8_t> annex_b_nal_first_bytes(std::span<const std::uint8_t> bytes);

}  // namespace velko::media::video_receive

template <>
struct fmt::formatter<velko::media::video_receive::Codec> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const velko::media::video_receive::Codec& codec, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(codec.debug_name(), ctx);
  }
};
