// A video track fed from a ROS 2 topic through the local ROS bridge: the kinds of message a
// topic carries, the readers of their CDR serialisation, and the mapping of raw image encodings
// to GStreamer formats with their row strides.
// CDR: a 4-byte encapsulation header (bytes 0-1, big-endian, name the body's byte order:
// 0x0001, 0x0003, 0x0007, 0x0009 and 0x000B little-endian, anything else big-endian), then the
// body, aligned relative to offset 4. Every message starts with a header: stamp seconds (i32),
// nanoseconds (u32) and a frame id string, read and discarded. A reader checks every length
// against the payload before it reads and never reads past it; its errors are fixed texts
// ("CDR too short for header", "CDR truncated at offset {}", "CDR string length 0 (spec minimum
// is 1 incl. NUL)", "String extends past CDR end", "Invalid UTF-8 in string: {}" (Image) or
// "Invalid UTF-8: {}", "CDR truncated at is_bigendian", "CDR truncated at pts", "CDR truncated at
// flags", and each message's data-past-end text). The data of a parsed message borrows from
// the payload.
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velko::robot_io {

// Which ROS message a topic carries. Display names: "Image", "Compressed", "H264", "FFMPEGPacket".
enum class RosVideoSourceType : std::uint8_t { Image = 0, Compressed = 1, H264 = 2, FFMPEGPacket = 3 };

std::string_view ros_video_source_type_name(RosVideoSourceType type);

struct ParsedImage {
  std::string encoding;
  std::int64_t stamp_ns = 0;  // header seconds × 10^9 + nanoseconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t step = 0;
  std::span<const std::byte> data;
};

struct ParsedCompressedImage {
  std::string format;
  std::int64_t stamp_ns = 0;
  std::span<const std::byte> data;
};

struct ParsedFfmpegPacket {
  std::string encoding;
  std::int64_t stamp_ns = 0;
  std::span<const std::byte> data;
};

namespace ros_video {

std::expected<ParsedImage, std::string> parse_image_cdr(std::span<const std::byte> payload);
std::expected<ParsedCompressedImage, std::string> parse_compressed_image_cdr(std::span<const std::byte> payload);
std::expected<ParsedFfmpegPacket, std::string> parse_ffmpeg_packet_cdr(std::span<const std::byte> payload);

// The GStreamer format of a raw ROS encoding (compared after ASCII lower-casing): rgb8 → RGB,
// bgr8 → BGR, rgba8 → RGBA, bgra8 → BGRA, mono8/8uc1 → GRAY8, mono16/16uc1 → GRAY16_LE,
// yuv422/uyvy → UYVY, yuv422_yuy2/yuyv → YUY2, nv12 → NV12, nv21 → NV21; none otherwise.
std::optional<std::string_view> ros_encoding_to_gst(std::string_view encoding);

// The row stride a packed encoding has at `width` (bytes per pixel × width, wrapping in 32
// bits); none for the planar NV12/NV21 and for unknown encodings.
std::optional<std::uint32_t> expected_step(std::string_view encoding, std::uint32_t width);

}  // namespace ros_video

}  // namespace velko::robot_io
