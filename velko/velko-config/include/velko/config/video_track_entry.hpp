// VideoTrackConfigYaml: one declared video track in the user's words, as the Python
// declarations, the dynamic track requests and the runner's copies hold it.
// VideoTrackConfigYaml{} holds the defaults every builder starts from; every optional setting
// stays absent until a builder sets it, and the conversion into the pipeline's record applies
// the defaults.
// Thread safety: a plain value type.
#pragma once

#include <velko/core/boxed_error.hpp>
#include <velko/media_types/video_types.hpp>
#include <velko/track_settings/auto_config.hpp>
#include <velko/track_settings/datagram_arq_settings.hpp>
#include <velko/track_settings/video_reliability.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::config {

// Bitrate adaptation of one track (kbit/s).
struct AdaptiveBitrateConfig {
  bool enabled = true;
  std::optional<std::uint32_t> min_bitrate;  // derived from the bitrate when none
  std::optional<std::uint32_t> max_bitrate;  // the bitrate when none
  float priority = 1.0F;                     // the track's weight in the shared allocator

  friend bool operator==(const AdaptiveBitrateConfig&, const AdaptiveBitrateConfig&) = default;
};

struct VideoTrackConfigYaml {
  std::string name = "video";
  std::string source_type = "v4l2";
  std::string encoder;  // an encoder name, or "auto" for detection
  std::uint32_t bitrate = 2000;  // kbit/s; 0 is refused
  std::uint32_t fps = 0;
  double keyframe_distance = -1.0;
  std::optional<AdaptiveBitrateConfig> adaptive_bitrate = AdaptiveBitrateConfig{};
  track_settings::VideoReliability reliability = track_settings::VideoReliability::Reliable;
  bool passthrough = false;
  bool stereo = false;
  bool intra_refresh = true;
  bool allow_missing = false;
  std::optional<bool> hw_pipeline;
  std::optional<std::string> gstreamer_pipeline;
  std::optional<std::string> v4l2_device;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> v4l2_capture_resolution;  // width, height
  std::optional<std::string> shm_service;
  std::vector<std::string> stitch_sources;
  std::optional<std::string> stitch_layout;  // "side_by_side" or "top_bottom"
  std::optional<std::string> shm_publish;
  std::optional<std::string> ros_topic;
  std::optional<std::string> source_format;
  std::optional<std::string> depth_for;
  std::optional<std::array<double, 4>> intrinsics;
  std::optional<std::array<double, 7>> extrinsics;
  std::optional<std::string> lidar_pcd_dir;
  std::optional<std::string> lidar_sensor;
  std::optional<std::vector<float>> lidar_beam_altitudes;  // radians, one per row
  std::optional<std::uint32_t> lidar_width;                // 2048 when none
  std::optional<std::uint32_t> lidar_height;               // 64 when none ("custom" preset)
  std::optional<std::uint32_t> lidar_fps;                  // 10 when none
  std::optional<float> lidar_range_scale;                  // 0.001 when none
  std::optional<float> lidar_range_bias;                   // 0.0 when none
  std::optional<float> lidar_azimuth_min;                  // −π when none
  std::optional<float> lidar_azimuth_max;                  // π when none
  std::optional<float> lidar_elevation_min;                // −15° when none
  std::optional<float> lidar_elevation_max;                // 15° when none
  std::optional<std::uint8_t> lidar_range_bits;            // 24 when none, the only value taken
  std::optional<bool> lidar_loop;                          // true when none
  std::optional<track_settings::DatagramArqSettings> datagram_arq;
  std::optional<track_settings::AutoConfig> auto_config;  // the entry's "auto" section
  std::optional<std::array<std::uint8_t, 32>> e2e_key;
  // The RLNC window of the bandwidth controller (the first entry that has one); no builder of
  // the robot sets it.
  std::optional<std::uint32_t> window;

  // Whether the track runs on the native hardware pipeline: hw_pipeline when set; else true for
  // "vah264enc" on "ros", "ros_image" or "ros_compressed_image", and for the sources "v4l2",
  // "shm", "shared_memory", "shm_ipc", "caller", "in_process", "jetson_nvv4l2"; else false.
  bool hw_pipeline_enabled() const;

  // The pipeline's record, which is also the entry's validation: the source kind, the
  // per-kind requirements, stitching, the encoder ("auto" detected for the track's backend),
  // the source format, the stitch and passthrough codecs, the bitrate and its adaptive bounds,
  // the gstreamer launch text, the lidar preset and beam table, the range bits and shared-memory
  // publishing, in that order. The first failure is returned, with the track named ("Track
  // '{}': ..."); the entry is never changed. Publishing to shared memory where it cannot be
  // served is dropped with a warning on "velko_network::config", never a failure. The record's
  // runtime attachments are left empty.
  std::expected<media_types::VideoTrackConfig, core::BoxedError> to_track_config() const;
  // The same with the detection of "auto" given (tests count its calls).
  using DetectEncoder = std::function<std::string(std::optional<bool> backend)>;
  std::expected<media_types::VideoTrackConfig, core::BoxedError> to_track_config(const DetectEncoder& detect) const;

  friend bool operator==(const VideoTrackConfigYaml&, const VideoTrackConfigYaml&) = default;
};

}  // namespace velko::config
