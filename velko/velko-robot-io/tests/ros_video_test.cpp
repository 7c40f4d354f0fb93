#include <velko/robot_io/ros_video.hpp>
#include <velko/robot_io/test_support/cdr_writer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ros_video_test {
namespace {

using velko::robot_io::test_support::CdrWriter;
namespace rv = velko::robot_io::ros_video;

std::vector<std::byte> pixels(std::size_t n) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * 7);
  return out;
}

TEST(RosCdr, TheSameMessagesInBothByteOrders) {
  const auto data = pixels(12);
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    // The parsed messages borrow their data from the payloads, which therefore stay alive.
    const auto image_payload = CdrWriter::image(little, 12, 500, 2, 2, "rgb8", 6, data);
    const auto jpeg_payload = CdrWriter::compressed_image(little, -1, 5, "jpeg", data);
    const auto packet_payload = CdrWriter::ffmpeg_packet(little, 3, 0, "h264", data);
    const auto image = rv::parse_image_cdr(image_payload);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->encoding, "rgb8");
    EXPECT_EQ(image->stamp_ns, 12'000'000'500);
    EXPECT_EQ(image->width, 2U);
    EXPECT_EQ(image->height, 2U);
    EXPECT_EQ(image->step, 6U);
    EXPECT_TRUE(std::ranges::equal(image->data, data));

    const auto jpeg = rv::parse_compressed_image_cdr(jpeg_payload);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->format, "jpeg");
    EXPECT_EQ(jpeg->stamp_ns, -1'000'000'000 + 5);  // seconds are signed
    EXPECT_TRUE(std::ranges::equal(jpeg->data, data));

    const auto packet = rv::parse_ffmpeg_packet_cdr(packet_payload);
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(packet->encoding, "h264");
    EXPECT_EQ(packet->stamp_ns, 3'000'000'000);
    EXPECT_TRUE(std::ranges::equal(packet->data, data));
  }
}

TEST(RosCdr, EveryRefusalAtItsOffset) {
  const auto data = pixels(4);
  const auto image = CdrWriter::image(true, 1, 2, 2, 1, "mono8", 2, data);
  const auto packet = CdrWriter::ffmpeg_packet(true, 1, 2, "h264", data);
  const auto cut = [](std::vector<std::byte> b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Offsets of the Image above: header 4, stamp 4 and 8, frame id "camera" (4 + 7) to 23, then
  // height at 24, width 28, encoding "mono8" (4 + 6) to 42, is_bigendian 42, step 44, data
  // count 48, data 52. The packet's: width 24, height 28, "h264" to 41, pts 44, flags 52,
  // is_bigendian 53, count 56, data 60.
  struct Case {
    const char* name;
    std::function<std::expected<int, std::string>(const std::vector<std::byte>&)> read;
    std::vector<std::byte> payload;
    std::string error;
  };
  const auto as_image = [](const std::vector<std::byte>& b) -> std::expected<int, std::string> {
    auto r = rv::parse_image_cdr(b);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  const auto as_compressed = [](const std::vector<std::byte>& b) -> std::expected<int, std::string> {
    auto r = rv::parse_compressed_image_cdr(b);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  const auto as_packet = [](const std::vector<std::byte>& b) -> std::expected<int, std::string> {
    auto r = rv::parse_ffmpeg_packet_cdr(b);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  std::vector<std::byte> bad_utf8 = CdrWriter(true).header(0, 0, "\xff").payload();
  const Case cases[] = {
      {"no header", as_image, cut(image, 3), "CDR too short for header"},
      {"no seconds", as_image, cut(image, 7), "CDR truncated at offset 4"},
      {"no nanoseconds", as_image, cut(image, 11), "CDR truncated at offset 8"},
      {"frame id length cut", as_image, cut(image, 14), "CDR truncated at offset 12"},
      {"frame id cut", as_image, cut(image, 20), "String extends past CDR end"},
      {"no height", as_image, cut(image, 26), "CDR truncated at offset 24"},
      {"zero-length string", as_image, [&] {
         auto b = CdrWriter(true).header(0, 0, "camera").u32(1).u32(1).u32(0).payload();
         return b;
       }(),
       "CDR string length 0 (spec minimum is 1 incl. NUL)"},
      {"frame id not UTF-8 (Image)", as_image, bad_utf8, "Invalid UTF-8 in string: invalid utf-8 sequence at byte 0"},
      {"frame id not UTF-8 (other)", as_compressed, bad_utf8, "Invalid UTF-8: invalid utf-8 sequence at byte 0"},
      {"no is_bigendian", as_image, cut(image, 42), "CDR truncated at is_bigendian"},
      {"no step", as_image, cut(image, 46), "CDR truncated at offset 44"},
      {"image data cut", as_image, cut(image, 54), "Image data extends past CDR end: offset=52 data_len=4 total=54"},
      {"compressed data cut", as_compressed, cut(CdrWriter::compressed_image(true, 0, 0, "jpeg", data), 40),
       "CompressedImage data extends past CDR end"},
      {"no pts", as_packet, cut(packet, 45), "CDR truncated at pts"},
      {"no flags", as_packet, cut(packet, 52), "CDR truncated at flags"},
      {"no is_bigendian (packet)", as_packet, cut(packet, 53), "CDR truncated at is_bigendian"},
      {"packet data cut", as_packet, cut(packet, 62), "FFMPEGPacket data extends past CDR end: data_len=4, offset=60, cdr_len=62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.read(c.payload);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(RosEncodings, GStreamerFormatsAndStrides) {
  struct Case {
    const char* encoding;
    const char* gst;  // nullptr: unsupported
    std::optional<std::uint32_t> step_at_640;
  };
  const Case cases[] = {
      {"rgb8", "RGB", 1920},        {"BGR8", "BGR", 1920},         {"rgba8", "RGBA", 2560}, {"bgra8", "BGRA", 2560},
      {"MONO8", "GRAY8", 640},      {"8UC1", "GRAY8", 640},        {"mono16", "GRAY16_LE", 1280},
      {"16uc1", "GRAY16_LE", 1280}, {"yuv422", "UYVY", 1280},      {"uyvy", "UYVY", 1280},
      {"yuv422_yuy2", "YUY2", 1280}, {"yuyv", "YUY2", 1280},       {"nv12", "NV12", std::nullopt},
      {"nv21", "NV21", std::nullopt}, {"bayer_rggb8", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const auto gst = rv::ros_encoding_to_gst(c.encoding);
    if (c.gst == nullptr) {
      EXPECT_FALSE(gst);
    } else {
      EXPECT_EQ(gst, c.gst);
    }
    EXPECT_EQ(rv::expected_step(c.encoding, 640), c.step_at_640);
  }
  EXPECT_EQ(rv::expected_step("rgba8", 0x40000000U), 0U);  // 32-bit wrapping, as the check does
}

}  // namespace
}  // namespace ros_video_test
