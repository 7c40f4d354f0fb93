#include <velko/media_types/frame_ingress_slot.hpp>
#include <velko/media_types/video_types.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace video_types_test {
namespace {

using namespace velko::media_types;
using video_types::encoded_source_codec;
using video_types::is_mjpeg_source_format;

TEST(SourceFormatClassifiers, TrimBlanksFoldAsciiCaseAndCompareWhole) {
  struct Case {
    std::string text;
    std::optional<EncodedSourceCodec> codec;
    bool mjpeg;
  };
  const Case cases[] = {
      {" H.265 ", EncodedSourceCodec::H265, false},
      {"h264 ", EncodedSourceCodec::H264, false},
      {"\tAVC\n", EncodedSourceCodec::H264, false},
      {"Video/H264", EncodedSourceCodec::H264, false},
      {"HEVC", EncodedSourceCodec::H265, false},
      {"\u00A0video/h265\u3000", EncodedSourceCodec::H265, false},  // Unicode blanks are trimmed too
      {"x-h264", std::nullopt, false},
      {"h 264", std::nullopt, false},
      {"MJPEG", std::nullopt, true},
      {"Image/JPEG", std::nullopt, true},
      {" mjpg", std::nullopt, true},
      {"jpg", std::nullopt, false},
      {"", std::nullopt, false},
      {"NV12", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encoded_source_codec(c.text), c.codec);
    EXPECT_EQ(is_mjpeg_source_format(c.text), c.mjpeg);
  }
}

TEST(VideoEncoder, FromStrIsExactAndEachEncoderHasItsElementAndCodec) {
  struct Case {
    const char* text;
    std::optional<VideoEncoder> encoder;
  };
  const Case cases[] = {
      {"nvh264enc", VideoEncoder::NvH264}, {"vah264enc", VideoEncoder::VaH264}, {"vtenc_h264", VideoEncoder::VtH264},
      {"x264enc", VideoEncoder::X264},     {"libx264", VideoEncoder::X264},     {"nvh265enc", VideoEncoder::NvH265},
      {"nvav1enc", VideoEncoder::NvAv1},   {"X264ENC", std::nullopt},           {"x264", std::nullopt},
      {"nvh264enc ", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VideoEncoder::from_str(c.text), c.encoder);
    if (c.encoder && std::string_view(c.text) != "libx264") {
      EXPECT_EQ(c.encoder->element_name(), c.text);
      EXPECT_EQ(fmt::format("{}", *c.encoder), c.text);
    }
  }
  EXPECT_EQ(VideoEncoder(VideoEncoder::VtH264).codec(), VideoCodec::H264);
  EXPECT_EQ(VideoEncoder(VideoEncoder::NvH265).codec(), VideoCodec::H265);
  EXPECT_EQ(VideoEncoder(VideoEncoder::NvAv1).codec(), VideoCodec::AV1);
}

TEST(VideoTrackConfig, SourcesThatForwardH264AreEncodedWithoutPassthrough) {
  VideoTrackConfig config;
  for (auto type : {VideoSourceType::RosH264, VideoSourceType::RosFFMPEGPacket}) {
    config.source_type = type;
    EXPECT_TRUE(config.is_encoded_source()) << fmt::format("{}", type);
  }
  for (auto type : {VideoSourceType::RosH264Transcode, VideoSourceType::V4L2, VideoSourceType::InProcess}) {
    config.source_type = type;
    EXPECT_FALSE(config.is_encoded_source()) << fmt::format("{}", type);
    config.passthrough = true;
    EXPECT_TRUE(config.is_encoded_source()) << fmt::format("{}", type);
    config.passthrough = false;
  }
}

TEST(VideoTrackConfig, ACopySharesTheAttachedSlotAndCopiesTheRest) {
  VideoTrackConfig config;
  config.name = "front";
  config.ingress.emplace("front", 12);
  const VideoTrackConfig copy = config;
  config.name = "renamed";
  (*config.ingress)->push(std::vector<std::byte>(12));
  EXPECT_EQ(copy.name, "front");
  auto frame = (*copy.ingress)->take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 12U);
  EXPECT_EQ((*copy.ingress)->expected_size(), 12U);
}

TEST(VideoTypesDebugTexts, AreTheVariantNames) {
  EXPECT_EQ(fmt::format("{}", VideoSourceType::V4L2), "V4L2");
  EXPECT_EQ(fmt::format("{}", VideoSourceType::RosFFMPEGPacketTranscode), "RosFFMPEGPacketTranscode");
  EXPECT_EQ(fmt::format("{}", VideoSourceType::InProcess), "InProcess");
  EXPECT_EQ(fmt::format("{} {} {}", VideoCodec::H264, VideoCodec::H265, VideoCodec::AV1), "H264 H265 AV1");
  EXPECT_EQ(fmt::format("{} {}", EncodedSourceCodec::H264, EncodedSourceCodec::H265), "H264 H265");
}

TEST(IngressSlot, APushReplacesAnUntakenFrameAndATakeEmptiesTheSlot) {
  VideoFrameIngressReceiver slot("caller", std::nullopt);
  slot->push(std::vector<std::byte>(1, std::byte{1}));
  slot->push(std::vector<std::byte>(2, std::byte{2}));
  auto frame = slot->take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::vector<std::byte>(2, std::byte{2}));
  EXPECT_EQ(slot->take(), std::nullopt);
  EXPECT_EQ(slot->track_name(), "caller");
  EXPECT_EQ(slot->expected_size(), std::nullopt);
}

}  // namespace
}  // namespace video_types_test
