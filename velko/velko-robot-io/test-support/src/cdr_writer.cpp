#include <velko/robot_io/test_support/cdr_writer.hpp>

namespace velko::robot_io::test_support {

CdrWriter::CdrWriter(bool little_endian) : little_(little_endian) {
  out_ = {std::byte{0}, std::byte{little_endian ? std::uint8_t{1} : std::uint8_t{0}}, std::byte{0}, std::byte{0}};
}

void CdrWriter::align(std::size_t n) {
  while ((out_.size() - 4) % n != 0) out_.push_back(std::byte{0});
}

void CdrWriter::put(std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) {
    const int shift = 8 * (little_ ? i : n - 1 - i);
    out_.push_back(static_cast<std::byte>((v >> shift) & 0xFF));
  }
}

CdrWriter& CdrWriter::u8(std::uint8_t v) {
  out_.push_back(std::byte{v});
  return *this;
}

CdrWriter& CdrWriter::u32(std::uint32_t v) {
  align(4);
  put(v, 4);
  return *this;
}

CdrWriter& CdrWriter::u64(std::uint64_t v) {
  align(8);
  put(v, 8);
  return *this;
}

CdrWriter& CdrWriter::string(std::string_view text) {
  u32(static_cast<std::uint32_t>(text.size() + 1));
  for (char c : text) out_.push_back(static_cast<std::byte>(c));
  out_.push_back(std::byte{0});
  return *this;
}

CdrWriter& CdrWriter::bytes(std::span<const std::byte> data) {
  u32(static_cast<std::uint32_t>(data.size()));
  out_.insert(out_.end(), data.begin(), data.end());
  return *this;
}

CdrWriter& CdrWriter::header(std::int32_t seconds, std::uint32_t nanos, std::string_view frame_id) {
  return i32(seconds).u32(nanos).string(frame_id);
}

std::vector<std::byte> CdrWriter::image(bool little_endian, std::int32_t seconds, std::uint32_t nanos, std::uint32_t width,
                                        std::uint32_t height, std::string_view encoding, std::uint32_t step,
                                        std::span<const std::byte> data) {
  CdrWriter w(little_endian);
  w.header(seconds, nanos, "camera").u32(height).u32(width).string(encoding).u8(little_endian ? 0 : 1).u32(step).bytes(data);
  return w.payload();
}

std::vector<std::byte> CdrWriter::compressed_image(bool little_endian, std::int32_t seconds, std::uint32_t nanos,
                                                   std::string_view format, std::span<const std::byte> data) {
  CdrWriter w(little_endian);
  w.header(seconds, nanos, "camera").string(format).bytes(data);
  return w.payload();
}

std::vector<std::byte> CdrWriter::ffmpeg_packet(bool little_endian, std::int32_t seconds, std::uint32_t nanos,
                                                std::string_view encoding, std::span<const std::byte> data) {
  CdrWriter w(little_endian);
  w.header(seconds, nanos, "camera").u32(1280).u32(720).string(encoding).u64(123456).u8(1).u8(0).bytes(data);
  return w.payload();
}

}  // namespace velko::robot_io::test_support
