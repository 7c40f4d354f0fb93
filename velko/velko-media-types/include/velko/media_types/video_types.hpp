// The video track's records: where a track's frames come from (VideoSourceType), how they are
// encoded (VideoEncoder and its VideoCodec), the codec of an already-encoded source
// (EncodedSourceCodec), the whole track configuration (VideoTrackConfig), the access units a
// pipeline delivers (video_types::EncodedFrame) and the per-track handle a pipeline's start
// returns (VideoTrackHandle); with the two classifiers that tell from a source format name
// whether a source is already encoded or is MJPEG.
// The robot's track configuration model fills VideoTrackConfig; the pipelines read it and never
// change it. It is copied freely: a copy shares the four attached handles (sidecar sender, lever
// broker, ingress slot, ROS session) and copies everything else.
// Debug texts ("{}"): the variant names of VideoSourceType, VideoCodec ("H264", "H265", "AV1")
// and EncodedSourceCodec; a VideoEncoder shows its element name.
// Thread safety: plain value types; a copied configuration may be read from any thread.
#pragma once

#include <velko/media_types/frame_ingress_slot.hpp>
#include <velko/media_types/lidar_mask.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>

#include <qurel/api/session.hpp>
#include <qurel/sync/channel.hpp>

#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::network::levers {
class VideoLeverBroker;
}  // namespace velko::network::levers

namespace velko::media_types {

enum class VideoSourceType : std::uint8_t {
  V4L2 = 0,                      // a camera device (v4l2_device)
  GStreamer = 1,                 // a GStreamer launch description (gstreamer_pipeline)
  RosImage = 2,                  // raw ROS image messages on ros_topic
  RosCompressed = 3,             // compressed (JPEG) ROS image messages
  RosH264 = 4,                   // ROS messages carrying H.264, forwarded as they are
  RosH264Transcode = 5,          // the same, decoded and encoded again
  RosFFMPEGPacket = 6,           // ROS encoded-packet messages carrying H.264, forwarded as they are
  RosFFMPEGPacketTranscode = 7,  // the same, decoded and encoded again
  LidarPcd = 8,                  // a directory of point-cloud files turned into range images
  SharedMemory = 9,              // a shared-memory service of another process
  InProcess = 10,                // frames pushed by the application
};

enum class VideoCodec : std::uint8_t { H264 = 0, H265 = 1, AV1 = 2 };

// The codec of a source that already delivers encoded frames.
enum class EncodedSourceCodec : std::uint8_t { H264 = 0, H265 = 1 };

std::string_view source_type_name(VideoSourceType type);
std::string_view codec_name(VideoCodec codec);
std::string_view codec_name(EncodedSourceCodec codec);

class VideoEncoder {
 public:
  enum Value : std::uint8_t {
    NvH264 = 0,  // "nvh264enc"
    VaH264 = 1,  // "vah264enc"
    VtH264 = 2,  // "vtenc_h264"
    X264 = 3,    // "x264enc"
    NvH265 = 4,  // "nvh265enc"
    NvAv1 = 5,   // "nvav1enc"
  };

  constexpr VideoEncoder(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): a value of the enumeration
  constexpr operator Value() const { return value_; }     // NOLINT(google-explicit-constructor): switch and compare

  // The encoder a configuration names: the element names above and "libx264" for X264, compared
  // exactly (case-sensitive, untrimmed); nothing for any other text.
  static std::optional<VideoEncoder> from_str(std::string_view text);

  // The GStreamer element's name, which is also the encoder's text in logs.
  std::string_view element_name() const;
  VideoCodec codec() const;

 private:
  Value value_;
};

struct VideoTrackConfig {
  std::string name;  // in log texts, thread names and the track's VideoTrackHandle
  VideoSourceType source_type = VideoSourceType::V4L2;
  VideoEncoder encoder = VideoEncoder::X264;  // its codec also picks a passthrough track's parser
  bool passthrough = false;                   // the source is already encoded: no encoder is built
  // A raw format name (FrameFormat), an MJPEG name or an encoded codec name.
  std::optional<std::string> source_format;
  std::optional<std::string> gstreamer_pipeline;
  std::optional<std::string> v4l2_device;
  // Width and height of the source frames (of each input for stitched sources).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> v4l2_capture_resolution;
  std::optional<std::string> shm_service;
  std::vector<std::string> stitch_sources;  // two service names, or empty
  std::optional<std::string> stitch_layout;  // "side_by_side" or "top_bottom"
  std::optional<std::string> shm_publish;    // service on which raw frames are republished
  std::optional<std::string> ros_topic;
  std::uint32_t fps = 0;      // 0: detected from the source before a pipeline starts
  std::uint32_t bitrate = 0;  // kbit/s
  bool adaptive_bitrate = false;  // variable bitrate following the adaptation
  std::optional<std::uint32_t> min_bitrate_kbps;
  std::optional<std::uint32_t> max_bitrate_kbps;  // also the encoder's peak where supported
  bool intra_refresh = false;
  bool stereo = false;
  std::optional<std::array<double, 4>> intrinsics;
  std::optional<std::array<double, 7>> extrinsics;
  std::optional<std::string> depth_for;  // the colour track this depth track belongs to
  std::optional<std::uint32_t> window;   // copied from the track entry; no pipeline reads it
  double keyframe_distance = -1.0;       // the track entry's keyframe distance; −1.0 when unset
  std::optional<std::string> lidar_pcd_dir;
  std::optional<std::string> lidar_sensor;
  std::optional<std::vector<float>> lidar_beam_altitudes;  // one per row
  std::uint32_t lidar_width = 2048;
  std::uint32_t lidar_height = 64;
  std::uint32_t lidar_fps = 10;
  float lidar_range_scale = 0.001F;  // metres per range unit
  float lidar_range_bias = 0.0F;
  float lidar_azimuth_min = -std::numbers::pi_v<float>;
  float lidar_azimuth_max = std::numbers::pi_v<float>;
  float lidar_elevation_min = -0.2618F;
  float lidar_elevation_max = 0.2618F;
  std::uint8_t lidar_range_bits = 24;
  bool lidar_loop_playback = true;

  // Attached by the track's owner; shared by every copy.
  std::optional<LidarSidecarChannel> lidar_sidecar;
  std::shared_ptr<network::levers::VideoLeverBroker> lever_broker;
  std::optional<VideoFrameIngressReceiver> ingress;
  std::optional<qurel::Session> ros_session;

  // The source delivers encoded frames, so no encoder is built: a passthrough track, and the
  // ROS sources that forward H.264 as it comes (RosH264, RosFFMPEGPacket).
  bool is_encoded_source() const {
    return passthrough || source_type == VideoSourceType::RosH264 || source_type == VideoSourceType::RosFFMPEGPacket;
  }
};

namespace video_types {

// One access unit, moved from the pipeline to the track worker.
struct EncodedFrame {
  // Presentation time in microseconds (the GStreamer buffer's, or the native capture time).
  std::optional<std::uint64_t> pts_us;
  // Capture time on the fabric clock in microseconds; absent while it is not synchronised.
  std::optional<std::uint64_t> capture_fabric_us;
  // Annex-B for H.264 and H.265 (H.264 keyframes carry their parameter sets), OBUs for AV1.
  std::vector<std::byte> data;
  std::optional<LidarFrameMask> lidar_mask;  // lidar tracks only, matched by pts_us
  bool keyframe = false;                     // decoding can start here
};

// The codec of an already-encoded source named by `source_format`: white space at both ends
// trimmed and ASCII capitals made small, then "avc", "h264", "h.264", "video/h264" are H264 and
// "h265", "hevc", "h.265", "video/h265" are H265; anything else (the empty text too) none.
std::optional<EncodedSourceCodec> encoded_source_codec(std::string_view source_format);

// Whether `source_format`, read the same way, is "mjpg", "jpeg", "mjpeg" or "image/jpeg".
bool is_mjpeg_source_format(std::string_view source_format);

}  // namespace video_types

// What a pipeline's start returns for each track. Dropping it closes and drains its receiver.
struct VideoTrackHandle {
  std::string name;
  // 4 frames for a GStreamer pipeline, 64 for the native one.
  qurel::sync::Channel<video_types::EncodedFrame>::Receiver frames;
  std::size_t index = 0;  // the track's position in the pipeline's track list
};

}  // namespace velko::media_types

template <>
struct fmt::formatter<velko::media_types::VideoSourceType> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(velko::media_types::VideoSourceType type, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", velko::media_types::source_type_name(type));
  }
};

template <>
struct fmt::formatter<velko::media_types::VideoCodec> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(velko::media_types::VideoCodec codec, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", velko::media_types::codec_name(codec));
  }
};

template <>
struct fmt::formatter<velko::media_types::EncodedSourceCodec> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(velko::media_types::EncodedSourceCodec codec, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", velko::media_types::codec_name(codec));
  }
};

template <>
struct fmt::formatter<velko::media_types::VideoEncoder> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(velko::media_types::VideoEncoder encoder, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", encoder.element_name());
  }
};
