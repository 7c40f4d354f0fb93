#include <velko/config/video_track_entry.hpp>

#include <velko/core/text.hpp>
#include <velko/encoder_detect/encoder_detect.hpp>
#include <velko/robot_io/lidar_projection.hpp>

#include <qurel/log/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace velko::config {

namespace {

using media_types::EncodedSourceCodec;
using media_types::VideoCodec;
using media_types::VideoEncoder;
using media_types::VideoSourceType;
using Kind = VideoSourceType;

constexpr std::string_view kConfigLog = "velko_network::config";
// The third word of the shared-memory source: the shared-memory publish/subscribe library's.
constexpr std::string_view kShmIpcWord = "shm_ipc";
// This build has no Jetson capture.
constexpr std::string_view kSourceHint = " (Jetson sources need a build with Jetson capture support.)";

using Failure = std::unexpected<core::BoxedError>;

struct SourceWord {
  std::string_view word;
  Kind kind;
  bool needs_topic;
};
constexpr std::array<SourceWord, 13> kSourceWords = {{
    {"v4l2", Kind::V4L2, false},
    {"gstreamer", Kind::GStreamer, false},
    {"ros_image", Kind::RosImage, true},
    {"ros_compressed_image", Kind::RosCompressed, true},
    {"ros_h264", Kind::RosH264, true},
    {"ros_h264_transcode", Kind::RosH264Transcode, true},
    {"ros_ffmpeg_packet", Kind::RosFFMPEGPacket, true},
    {"ros_ffmpeg_packet_transcode", Kind::RosFFMPEGPacketTranscode, true},
    {"lidar_pcd", Kind::LidarPcd, false},
    {"shm", Kind::SharedMemory, false},
    {"shared_memory", Kind::SharedMemory, false},
    {kShmIpcWord, Kind::SharedMemory, false},
    {"caller", Kind::InProcess, false},
}};

// The unknown-encoder list: every name padded to nineteen characters, the Jetson ones included
// although this build refuses them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kEncoderList = {{
    {"nvh264enc", "NVIDIA desktop GPU (H.264)"},
    {"nvh265enc", "NVIDIA desktop GPU (H.265)"},
    {"nvav1enc", "NVIDIA desktop GPU (AV1, Ada Lovelace+)"},
    {"vah264enc", "Intel / AMD VA-API (H.264)"},
    {"vtenc_h264", "macOS VideoToolbox (H.264)"},
    {"x264enc", "CPU/libx264 fallback (H.264)"},
    {"nvv4l2h264enc", "Jetson (H.264)"},
    {"nvv4l2h265enc", "Jetson (H.265)"},
    {"nvv4l2av1enc", "Jetson (AV1)"},
}};

constexpr float kFifteenDegrees = 0.261799F;  // the entry's default elevation span, in radians

bool empty(const std::optional<std::string>& text) { return !text || text->empty(); }

bool is_transcoded(Kind kind) {
  return kind == Kind::RosImage || kind == Kind::RosCompressed || kind == Kind::RosH264Transcode ||
         kind == Kind::RosFFMPEGPacketTranscode;
}

std::string_view encoded_codec_name(EncodedSourceCodec codec) { return codec == EncodedSourceCodec::H264 ? "H264" : "H265"; }

}  // namespace

bool VideoTrackConfigYaml::hw_pipeline_enabled() const {
  if (hw_pipeline) return *hw_pipeline;
  if (encoder == "vah264enc" && (source_type == "ros" || source_type == "ros_image" || source_type == "ros_compressed_image")) {
    return true;
  }
  static constexpr std::array<std::string_view, 7> kNative = {"v4l2", "shm", "shared_memory", kShmIpcWord,
                                                              "caller", "in_process", "jetson_nvv4l2"};
  return std::ranges::find(kNative, source_type) != kNative.end();
}

std::expected<media_types::VideoTrackConfig, core::BoxedError> VideoTrackConfigYaml::to_track_config() const {
  return to_track_config(&encoder_detect::detect_encoder_for_backend);
}

std::expected<media_types::VideoTrackConfig, core::BoxedError> VideoTrackConfigYaml::to_track_config(
    const DetectEncoder& detect) const {
  const auto refuse = [this](std::string_view text) { return Failure(fmt::format("Track '{}': {}", name, text)); };

  // 1. Source kind.
  std::optional<Kind> kind;
  bool needs_topic = false;
  if (source_type == "in_process") kind = Kind::InProcess;
  for (const SourceWord& w : kSourceWords) {
    if (w.word == source_type) {
      kind = w.kind;
      needs_topic = w.needs_topic;
    }
  }
  if (source_type == "ros" || source_type == "ros_auto") {
    if (!ros_topic) return refuse("ros_topic required for ros source_type");
    needs_topic = true;
    const std::string topic = core::ascii_lower(*ros_topic);
    if (topic.find("h265") != std::string::npos || topic.find("hevc") != std::string::npos) {
      return Failure(fmt::format("ROS topic '{}' looks like H.265 — the ROS decode pipelines are H.264-only", *ros_topic));
    }
    if (topic.find("ffmpeg") != std::string::npos) {
      kind = passthrough ? Kind::RosFFMPEGPacket : Kind::RosFFMPEGPacketTranscode;
    } else if (topic.find("h264") != std::string::npos) {
      kind = passthrough ? Kind::RosH264 : Kind::RosH264Transcode;
    } else if (topic.find("compressed") != std::string::npos) {
      kind = Kind::RosCompressed;
    } else {
      kind = Kind::RosImage;
    }
  }
  if (!kind) {
    return Failure(fmt::format("Unknown source_type '{}'. Valid options: v4l2, gstreamer, shm, in_process, ros, lidar_pcd{}",
                               source_type, kSourceHint));
  }
  if (needs_topic && empty(ros_topic)) return refuse(fmt::format("ros_topic required for {} source type", source_type));

  // 2. Passthrough and per-kind requirements.
  if (passthrough && is_transcoded(*kind)) {
    return refuse(fmt::format("passthrough is incompatible with {} (its output is decoded raw video). Use ros_h264 or "
                              "ros_ffmpeg_packet for already-encoded streams.",
                              source_type));
  }
  if (*kind == Kind::SharedMemory && stitch_sources.empty() && empty(shm_service)) {
    return refuse("shm_service required for shm source type");
  }
  if (*kind == Kind::LidarPcd && empty(lidar_pcd_dir)) return refuse("lidar_pcd_dir required for lidar_pcd source type");

  // 3. Stitching.
  const bool stitched = !stitch_sources.empty();
  if (stitched) {
    if (stitch_sources.size() != 2 || stitch_sources[0].empty() || stitch_sources[1].empty()) {
      return refuse("stitch_sources must contain exactly two non-empty ordinary SHM service names");
    }
    if (stitch_sources[0] == stitch_sources[1]) return refuse("stitch_sources must name two different SHM services");
    if (!stitch_layout) return refuse("stitch_layout is required when stitch_sources are configured");
    if (*stitch_layout != "side_by_side" && *stitch_layout != "top_bottom") {
      return refuse(fmt::format("unsupported stitch_layout '{}'; expected side_by_side or top_bottom", *stitch_layout));
    }
    if (!v4l2_capture_resolution) return refuse("v4l2_capture_resolution must contain each stitched source's [width, height]");
    if (passthrough) return refuse("stitched video cannot use passthrough because its sources must be decoded and composited");
  }

  // 4. Encoder. Only a caller/SHM passthrough track asks whether it is native.
  const bool caller_passthrough =
      (*kind == Kind::SharedMemory || *kind == Kind::InProcess) && passthrough && !stitched;
  const bool native_passthrough = caller_passthrough && hw_pipeline_enabled();
  std::string encoder_name = encoder;
  if (encoder == "auto") encoder_name = native_passthrough ? "x264enc" : detect(hw_pipeline_enabled());
  if (encoder_name == "none") return refuse("encoder auto-detect did not find a supported encoder");
  const auto chosen = VideoEncoder::from_str(encoder_name);
  if (!chosen) {
    std::string text = fmt::format("unknown encoder '{}'\n\n  Valid encoders:\n", encoder_name);
    for (const auto& [listed, description] : kEncoderList) text += fmt::format("    {:<19}{}\n", listed, description);
    return refuse(text);
  }
  const VideoCodec codec = chosen->codec();

  // 5. Source format.
  std::optional<std::string> format = source_format;
  if (caller_passthrough && !format && !native_passthrough) {
    if (codec == VideoCodec::AV1) return refuse("AV1 caller/SHM passthrough is not supported");
    format = codec == VideoCodec::H265 ? "h265" : "h264";
  }

  // 6. Stitch codec.
  if (stitched) {
    if (!format || !media_types::video_types::encoded_source_codec(*format)) {
      return refuse("stitch_video requires source_format: h264 or h265");
    }
    if (encoder_name != "vah264enc") {
      return refuse("stitch_video currently requires encoder: vah264enc so decode, composition, and encode remain on VA-API surfaces");
    }
  }

  // 7. Passthrough codec.
  if (caller_passthrough && !native_passthrough) {
    const auto source_codec = format ? media_types::video_types::encoded_source_codec(*format) : std::nullopt;
    if (!source_codec) return refuse("caller/SHM passthrough requires source_format: h264 or h265");
    const bool matches = (*source_codec == EncodedSourceCodec::H264 && codec == VideoCodec::H264) ||
                         (*source_codec == EncodedSourceCodec::H265 && codec == VideoCodec::H265);
    if (!matches) {
      return refuse(fmt::format("shared-memory passthrough source_format {} does not match encoder codec tag {}",
                                encoded_codec_name(*source_codec), media_types::codec_name(codec)));
    }
  }

  // 8. Bitrate; the derived bounds serve this check only.
  if (bitrate == 0) return refuse("bitrate must be > 0 (got 0)");
  if (adaptive_bitrate) {
    const std::uint32_t max = adaptive_bitrate->max_bitrate.value_or(bitrate);
    const std::uint32_t min =
        adaptive_bitrate->min_bitrate.value_or(std::min<std::uint32_t>(150, std::max<std::uint32_t>(1, max == 0 ? 0 : max - 1)));
    if (adaptive_bitrate->enabled && min >= max) {
      return refuse(fmt::format("adaptive_bitrate.min_bitrate ({}) must be < max_bitrate ({})", min, max));
    }
  }

  // 9. GStreamer.
  if (*kind == Kind::GStreamer && empty(gstreamer_pipeline)) return refuse("gstreamer_pipeline required for gstreamer source_type");

  // 10. Lidar preset, height and beam table.
  std::optional<robot_io::SensorPreset> preset;
  const std::string sensor = lidar_sensor.value_or("");
  if (sensor.empty() || sensor == "custom") {
    preset = robot_io::SensorPreset::Custom;
  } else if (sensor == "os1-64" || sensor == "ouster-os1-64") {
    preset = robot_io::SensorPreset::Os1_64;
  } else if (sensor == "os1-128" || sensor == "ouster-os1-128") {
    preset = robot_io::SensorPreset::Os1_128;
  } else if (sensor == "vlp-16" || sensor == "velodyne-vlp-16") {
    preset = robot_io::SensorPreset::Vlp16;
  } else {
    return refuse(fmt::format("unknown lidar_sensor preset '{}'. Valid: os1-64, os1-128, vlp-16, custom", sensor));
  }
  std::uint32_t height = lidar_height.value_or(64);
  if (*preset == robot_io::SensorPreset::Vlp16) height = 16;
  if (*preset == robot_io::SensorPreset::Os1_64) height = 64;
  if (*preset == robot_io::SensorPreset::Os1_128) height = 128;
  std::optional<std::vector<float>> altitudes = preset->altitudes();
  if (!altitudes) altitudes = lidar_beam_altitudes;
  if ((*preset == robot_io::SensorPreset::Os1_64 || *preset == robot_io::SensorPreset::Os1_128) && !altitudes) {
    return refuse(fmt::format("lidar_sensor='{}' requires lidar_beam_altitudes from the sensor calibration; Ouster OS1 beam "
                              "angles are not canonical.",
                              sensor));
  }
  if (altitudes && altitudes->size() != height) {
    return refuse(fmt::format("lidar_beam_altitudes length {} != lidar_height {}", altitudes->size(), height));
  }

  // 11. Range bits.
  const std::uint8_t range_bits = lidar_range_bits.value_or(24);
  if (range_bits == 16) {
    return refuse("lidar_range_bits=16 is not supported end-to-end yet. The current GStreamer encoder chain converts through "
                  "8-bit NV12; use lidar_range_bits=24 until a Main10/Main12 HEVC path is wired.");
  }
  if (range_bits != 24) return refuse(fmt::format("lidar_range_bits must be 16 or 24, got {}", range_bits));

  // 12. Publishing to shared memory: kept only where the native V4L2 capture serves it.
  std::optional<std::string> publish;
  if (!empty(shm_publish)) {
    if (*kind == Kind::V4L2 && hw_pipeline_enabled()) {
      publish = shm_publish;
    } else if (*kind == Kind::V4L2) {
      QLOG(warn, kConfigLog, "Track '{}': shm_publish requires the native hardware pipeline for a v4l2 source; ignoring because "
                       "hw_pipeline is disabled", name);
    } else {
      QLOG(warn, kConfigLog, "Track '{}': shm_publish is only supported for v4l2 and oak source types (got '{}'); ignoring", name,
           source_type);
    }
  }

  // 13. The record.
  media_types::VideoTrackConfig out;
  out.name = name;
  out.source_type = *kind;
  out.encoder = *chosen;
  out.passthrough = passthrough;
  out.source_format = std::move(format);
  out.gstreamer_pipeline = gstreamer_pipeline;
  out.v4l2_device = v4l2_device;
  out.v4l2_capture_resolution = v4l2_capture_resolution;
  out.shm_service = shm_service;
  out.stitch_sources = stitch_sources;
  out.stitch_layout = stitch_layout;
  out.shm_publish = std::move(publish);
  out.ros_topic = ros_topic;
  out.fps = fps;
  out.bitrate = bitrate;
  out.adaptive_bitrate = adaptive_bitrate && adaptive_bitrate->enabled;
  out.min_bitrate_kbps = adaptive_bitrate ? adaptive_bitrate->min_bitrate : std::nullopt;
  out.max_bitrate_kbps = adaptive_bitrate ? adaptive_bitrate->max_bitrate : std::nullopt;
  out.intra_refresh = intra_refresh;
  out.stereo = stereo;
  out.intrinsics = intrinsics;
  out.extrinsics = extrinsics;
  out.depth_for = depth_for;
  out.window = window;
  out.keyframe_distance = keyframe_distance;
  out.lidar_pcd_dir = lidar_pcd_dir;
  out.lidar_sensor = lidar_sensor;
  out.lidar_beam_altitudes = std::move(altitudes);
  const media_types::VideoTrackConfig defaults;
  out.lidar_width = lidar_width.value_or(defaults.lidar_width);
  out.lidar_height = height;
  out.lidar_fps = lidar_fps.value_or(defaults.lidar_fps);
  out.lidar_range_scale = lidar_range_scale.value_or(defaults.lidar_range_scale);
  out.lidar_range_bias = lidar_range_bias.value_or(defaults.lidar_range_bias);
  out.lidar_azimuth_min = lidar_azimuth_min.value_or(defaults.lidar_azimuth_min);
  out.lidar_azimuth_max = lidar_azimuth_max.value_or(defaults.lidar_azimuth_max);
  out.lidar_elevation_min = lidar_elevation_min.value_or(-kFifteenDegrees);
  out.lidar_elevation_max = lidar_elevation_max.value_or(kFifteenDegrees);
  out.lidar_range_bits = 24;
  out.lidar_loop_playback = lidar_loop.value_or(true);
  return out;
}

}  // namespace velko::config
