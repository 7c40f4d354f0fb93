#include <velko/media/video_receive_frames.hpp>

#include <velko/core/text.hpp>

namespace velko::media::video_receive {

std::optional<Codec> Codec::from_str(std::string_view text) {
  std::string_view trimmed = core::trim_unicode(text);
  if (core::equals_ignoring_ascii_case(trimmed, "h264") || core::equals_ignoring_ascii_case(trimmed, "avc")) {
    return Codec::H264;
  }
  if (core::equals_ignoring_ascii_case(trimmed, "h265") || core::equals_ignoring_ascii_case(trimmed, "hevc")) {
    return Codec::H265;
  }
  if (core::equals_ignoring_ascii_case(trimmed, "av1")) {
    return Codec::Av1;
  }
  return std::nullopt;
}

std::string_view Codec::debug_name() const {
  switch (value_) {
    case H264:
      return "H264";
    case H265:
      return "H265";
    case Av1:
      return "Av1";
  }
  return "H264";
}

std::vector<std::uint8_t> annex_b_nal_first_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i + 3 < n) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) {
      if (bytes[i + 2] == 1) {
        out.push_back(bytes[i + 3]);
        i += 4;
        continue;
      }
      if (bytes[i + 2] == 0 && i + 4 < n && bytes[i + 3] == 1) {
        out.push_back(bytes[i + 4]);
        i += 5;
        continue;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace velko::media::video_receive
