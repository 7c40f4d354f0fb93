#include <velko/media_types/video_types.hpp>

#include <velko/core/text.hpp>

#include <array>

namespace velko::media_types {

namespace detail::video_types {

constexpr std::array<std::string_view, 11> kSourceTypeNames = {
    "V4L2",           "GStreamer",           "RosImage", "RosCompressed", "RosH264",  "RosH264Transcode",
    "RosFFMPEGPacket", "RosFFMPEGPacketTranscode", "LidarPcd", "SharedMemory", "InProcess",
};

struct EncoderEntry {
  std::string_view element;
  VideoCodec codec;
};

// Indexed by VideoEncoder::Value.
constexpr std::array<EncoderEntry, 6> kEncoders = {{
    {"nvh264enc", VideoCodec::H264},
    {"vah264enc", VideoCodec::H264},
    {"vtenc_h264", VideoCodec::H264},
    {"x264enc", VideoCodec::H264},
    {"nvh265enc", VideoCodec::H265},
    {"nvav1enc", VideoCodec::AV1},
}};

// Whether `text`, trimmed and with ASCII capitals made small, is one of `names`.
template <std::size_t N>
bool names_one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  const std::string_view name = core::trim_unicode(text);
  for (std::string_view candidate : names) {
    if (core::equals_ignoring_ascii_case(name, candidate)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> kH264Names = {"avc", "h264", "h.264", "video/h264"};
constexpr std::array<std::string_view, 4> kH265Names = {"h265", "hevc", "h.265", "video/h265"};
constexpr std::array<std::string_view, 4> kMjpegNames = {"mjpg", "jpeg", "mjpeg", "image/jpeg"};

}  // namespace detail::video_types

std::string_view source_type_name(VideoSourceType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < detail::video_types::kSourceTypeNames.size() ? detail::video_types::kSourceTypeNames[index] : "?";
}

std::string_view codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264:
      return "H264";
    case VideoCodec::H265:
      return "H265";
    case VideoCodec::AV1:
      return "AV1";
  }
  return "?";
}

std::string_view codec_name(EncodedSourceCodec codec) {
  return codec == EncodedSourceCodec::H265 ? "H265" : "H264";
}

std::optional<VideoEncoder> VideoEncoder::from_str(std::string_view text) {
  if (text == "libx264") return VideoEncoder(X264);
  for (std::size_t i = 0; i < detail::video_types::kEncoders.size(); ++i) {
    if (text == detail::video_types::kEncoders[i].element) return VideoEncoder(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view VideoEncoder::element_name() const { return detail::video_types::kEncoders[value_].element; }
VideoCodec VideoEncoder::codec() const { return detail::video_types::kEncoders[value_].codec; }

namespace video_types {

std::optional<EncodedSourceCodec> encoded_source_codec(std::string_view source_format) {
  if (detail::video_types::names_one_of(source_format, detail::video_types::kH264Names)) return EncodedSourceCodec::H264;
  if (detail::video_types::names_one_of(source_format, detail::video_types::kH265Names)) return EncodedSourceCodec::H265;
  return std::nullopt;
}

bool is_mjpeg_source_format(std::string_view source_format) {
  return detail::video_types::names_one_of(source_format, detail::video_types::kMjpegNames);
}

}  // namespace video_types

}  // namespace velko::media_types
