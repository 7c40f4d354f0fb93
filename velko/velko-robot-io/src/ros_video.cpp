#include <velko/robot_io/ros_video.hpp>

#include <velko/core/text.hpp>

#include <qurel/protocol/utf8.hpp>

#include <fmt/format.h>

#include <array>

namespace velko::robot_io {

namespace detail::ros_video {

using Failure = std::unexpected<std::string>;

// A CDR body being read: every read checks the payload's length first.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> payload) : p_(payload) {}

  std::size_t size() const { return p_.size(); }
  std::size_t at() const { return at_; }

  // The body's byte order from the encapsulation header (the payload has at least 4 bytes).
  void read_byte_order() {
    const unsigned id = std::to_integer<unsigned>(p_[0]) << 8 | std::to_integer<unsigned>(p_[1]);
    little_ = id == 0x0001 || id == 0x0003 || id == 0x0007 || id == 0x0009 || id == 0x000B;
    at_ = 4;
  }

  // Alignment counts from the body, which starts at offset 4.
  void align(std::size_t n) { at_ = 4 + (at_ - 4 + n - 1) / n * n; }
  bool fits(std::size_t n) const { return at_ <= p_.size() && p_.size() - at_ >= n; }

  std::expected<std::uint32_t, std::string> u32() {
    align(4);
    if (!fits(4)) return Failure(fmt::format("CDR truncated at offset {}", at_));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = std::to_integer<std::uint32_t>(p_[at_ + static_cast<std::size_t>(little_ ? 3 - i : i)]);
      v = v << 8 | b;
    }
    at_ += 4;
    return v;
  }

  // A string: its length counts the NUL; the value is checked as UTF-8 (the NUL is not).
  std::expected<std::string, std::string> string(std::string_view utf8_prefix) {
    auto length = u32();
    if (!length) return Failure(std::move(length.error()));
    if (*length == 0) return Failure("CDR string length 0 (spec minimum is 1 incl. NUL)");
    if (!fits(*length)) return Failure("String extends past CDR end");
    const auto bytes = p_.subspan(at_, *length - 1);
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (auto bad = qurel::protocol::first_invalid_utf8(raw)) {
      return Failure(fmt::format("{}invalid utf-8 sequence at byte {}", utf8_prefix, *bad));
    }
    at_ += *length;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  bool byte() {
    if (!fits(1)) return false;
    ++at_;
    return true;
  }

  bool skip_aligned(std::size_t n) {
    align(n);
    if (!fits(n)) return false;
    at_ += n;
    return true;
  }

  std::span<const std::byte> take(std::size_t n) {
    const auto out = p_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const std::byte> p_;
  std::size_t at_ = 0;
  bool little_ = false;
};

// The encapsulation header and the message header: the stamp in nanoseconds.
std::expected<std::int64_t, std::string> read_header(Reader& r, std::string_view utf8_prefix) {
  if (r.size() < 4) return Failure("CDR too short for header");
  if (r.size() < 8) return Failure("CDR truncated at offset 4");
  if (r.size() < 12) return Failure("CDR truncated at offset 8");
  r.read_byte_order();
  auto seconds = r.u32();
  auto nanos = r.u32();
  if (!seconds || !nanos) return Failure("CDR truncated at offset 4");  // unreachable: sizes checked above
  auto frame_id = r.string(utf8_prefix);
  if (!frame_id) return Failure(std::move(frame_id.error()));
  return static_cast<std::int64_t>(static_cast<std::int32_t>(*seconds)) * 1'000'000'000 + static_cast<std::int64_t>(*nanos);
}

}  // namespace detail::ros_video

using namespace detail::ros_video;

std::string_view ros_video_source_type_name(RosVideoSourceType type) {
  switch (type) {
    case RosVideoSourceType::Image: return "Image";
    case RosVideoSourceType::Compressed: return "Compressed";
    case RosVideoSourceType::H264: return "H264";
    case RosVideoSourceType::FFMPEGPacket: return "FFMPEGPacket";
  }
  return "Image";
}

std::expected<ParsedImage, std::string> ros_video::parse_image_cdr(std::span<const std::byte> payload) {
  constexpr std::string_view kUtf8 = "Invalid UTF-8 in string: ";
  Reader r(payload);
  ParsedImage out;
  auto stamp = read_header(r, kUtf8);
  if (!stamp) return Failure(std::move(stamp.error()));
  out.stamp_ns = *stamp;
  auto height = r.u32();
  if (!height) return Failure(std::move(height.error()));
  auto width = r.u32();
  if (!width) return Failure(std::move(width.error()));
  auto encoding = r.string(kUtf8);
  if (!encoding) return Failure(std::move(encoding.error()));
  if (!r.byte()) return Failure("CDR truncated at is_bigendian");
  auto step = r.u32();
  if (!step) return Failure(std::move(step.error()));
  auto count = r.u32();
  if (!count) return Failure(std::move(count.error()));
  if (!r.fits(*count)) {
    return Failure(fmt::format("Image data extends past CDR end: offset={} data_len={} total={}", r.at(), *count, r.size()));
  }
  out.height = *height;
  out.width = *width;
  out.encoding = std::move(*encoding);
  out.step = *step;
  out.data = r.take(*count);
  return out;
}

std::expected<ParsedCompressedImage, std::string> ros_video::parse_compressed_image_cdr(std::span<const std::byte> payload) {
  constexpr std::string_view kUtf8 = "Invalid UTF-8: ";
  Reader r(payload);
  ParsedCompressedImage out;
  auto stamp = read_header(r, kUtf8);
  if (!stamp) return Failure(std::move(stamp.error()));
  out.stamp_ns = *stamp;
  auto format = r.string(kUtf8);
  if (!format) return Failure(std::move(format.error()));
  auto count = r.u32();
  if (!count) return Failure(std::move(count.error()));
  if (!r.fits(*count)) return Failure("CompressedImage data extends past CDR end");
  out.format = std::move(*format);
  out.data = r.take(*count);
  return out;
}

std::expected<ParsedFfmpegPacket, std::string> ros_video::parse_ffmpeg_packet_cdr(std::span<const std::byte> payload) {
  constexpr std::string_view kUtf8 = "Invalid UTF-8: ";
  Reader r(payload);
  ParsedFfmpegPacket out;
  auto stamp = read_header(r, kUtf8);
  if (!stamp) return Failure(std::move(stamp.error()));
  out.stamp_ns = *stamp;
  for (int i = 0; i < 2; ++i) {  // width and height, not used
    auto skipped = r.u32();
    if (!skipped) return Failure(std::move(skipped.error()));
  }
  auto encoding = r.string(kUtf8);
  if (!encoding) return Failure(std::move(encoding.error()));
  if (!r.skip_aligned(8)) return Failure("CDR truncated at pts");
  if (!r.byte()) return Failure("CDR truncated at flags");
  if (!r.byte()) return Failure("CDR truncated at is_bigendian");
  auto count = r.u32();
  if (!count) return Failure(std::move(count.error()));
  if (!r.fits(*count)) {
    return Failure(fmt::format("FFMPEGPacket data extends past CDR end: data_len={}, offset={}, cdr_len={}", *count, r.at(),
                               r.size()));
  }
  out.encoding = std::move(*encoding);
  out.data = r.take(*count);
  return out;
}

namespace {

struct EncodingRow {
  std::string_view ros;
  std::string_view gst;
  std::uint32_t bytes_per_pixel;  // 0: no stride check
};

constexpr std::array<EncodingRow, 14> kEncodings = {{
    {"rgb8", "RGB", 3},        {"bgr8", "BGR", 3},          {"rgba8", "RGBA", 4},  {"bgra8", "BGRA", 4},
    {"mono8", "GRAY8", 1},     {"8uc1", "GRAY8", 1},        {"mono16", "GRAY16_LE", 2},
    {"16uc1", "GRAY16_LE", 2}, {"yuv422", "UYVY", 2},       {"uyvy", "UYVY", 2},   {"yuv422_yuy2", "YUY2", 2},
    {"yuyv", "YUY2", 2},       {"nv12", "NV12", 0},         {"nv21", "NV21", 0},
}};

const EncodingRow* row_of(std::string_view encoding) {
  for (const EncodingRow& row : kEncodings) {
    if (core::equals_ignoring_ascii_case(encoding, row.ros)) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> ros_video::ros_encoding_to_gst(std::string_view encoding) {
  const EncodingRow* row = row_of(encoding);
  if (row == nullptr) return std::nullopt;
  return row->gst;
}

std::optional<std::uint32_t> ros_video::expected_step(std::string_view encoding, std::uint32_t width) {
  const EncodingRow* row = row_of(encoding);
  if (row == nullptr || row->bytes_per_pixel == 0) return std::nullopt;
  return row->bytes_per_pixel * width;  // wraps in 32 bits, as the check expects
}

}  // namespace velko::robot_io
