// CdrWriter: the payloads a ROS bridge delivers for the image topics (Image, CompressedImage and
// FFMPEGPacket messages) in little- or big-endian CDR, with the alignment rules (relative to the
// body at offset 4), for tests of the readers. The field-level calls let a test write a broken
// message on purpose.
// Thread safety: a plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velko::robot_io::test_support {

class CdrWriter {
 public:
  // The encapsulation header: identifier 0x0001 (little-endian) or 0x0000 (big-endian).
  explicit CdrWriter(bool little_endian);

  CdrWriter& u8(std::uint8_t v);
  CdrWriter& u32(std::uint32_t v);  // 4-aligned
  CdrWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  CdrWriter& u64(std::uint64_t v);  // 8-aligned
  CdrWriter& string(std::string_view text);  // length with the NUL, the bytes, the NUL
  CdrWriter& bytes(std::span<const std::byte> data);  // count, then the bytes
  // The header every message starts with.
  CdrWriter& header(std::int32_t seconds, std::uint32_t nanos, std::string_view frame_id);

  const std::vector<std::byte>& payload() const { return out_; }

  static std::vector<std::byte> image(bool little_endian, std::int32_t seconds, std::uint32_t nanos, std::uint32_t width,
                                      std::uint32_t height, std::string_view encoding, std::uint32_t step,
                                      std::span<const std::byte> data);
  static std::vector<std::byte> compressed_image(bool little_endian, std::int32_t seconds, std::uint32_t nanos,
                                                 std::string_view format, std::span<const std::byte> data);
  static std::vector<std::byte> ffmpeg_packet(bool little_endian, std::int32_t seconds, std::uint32_t nanos,
                                              std::string_view encoding, std::span<const std::byte> data);

 private:
  void align(std::size_t n);
  void put(std::uint64_t v, int n);

  bool little_;
  std::vector<std::byte> out_;
};

}  // namespace velko::robot_io::test_support
