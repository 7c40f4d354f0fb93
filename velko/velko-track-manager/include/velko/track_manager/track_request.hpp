// TrackRequest: a request to start or stop a dynamic video track, as a client publishes it on
// the robot's "tracks/request" key. `action` ("start" or "stop", compared exactly by the
// manager) and `name` are required; every other member stays absent when the request leaves it
// out or gives null: the defaults of a track declaration are applied when the declaration is
// built from the request, not here. Nothing is validated beyond the JSON types while reading;
// a start request's declaration is validated when its track starts.
// Thread safety: a plain value type; from_json is a pure function.
#pragma once

#include <velko/core/strict_json.hpp>
#include <velko/track_settings/video_reliability.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::track_manager {

struct TrackRequest {
  // The members in their declaration order, which is also the order of the array form.
  std::string action;
  std::string name;
  std::optional<std::string> source_type;
  std::optional<std::string> gstreamer_pipeline;
  std::optional<std::string> v4l2_device;
  std::optional<std::array<std::uint32_t, 2>> v4l2_capture_resolution;  // [width, height]
  std::optional<std::string> shm_service;
  std::optional<std::vector<std::string>> stitch_sources;
  std::optional<std::string> stitch_layout;
  std::optional<std::string> ros_topic;
  std::optional<std::string> encoder;
  std::optional<std::uint32_t> bitrate;  // kbit/s
  std::optional<std::uint32_t> fps;
  std::optional<bool> passthrough;
  std::optional<bool> stereo;
  std::optional<std::string> source_format;
  std::optional<double> keyframe_distance;
  std::optional<track_settings::VideoReliability> reliability;
  std::optional<bool> allow_missing;

  static constexpr std::size_t kFieldCount = 19;

  // Reads one request from `bytes`: strict JSON holding one value and nothing but white space
  // after it, either an object (unknown members skipped with their values; a listed member
  // given twice: "duplicate field `{}`"; a missing required member: "missing field `{}`",
  // `action` named before `name`) or an array of exactly 19 values in declaration order
  // ("invalid length {n}, expected struct TrackRequest with 19 elements"). Any other value:
  // "invalid type: {found}, expected struct TrackRequest". Integers must be whole,
  // non-negative and fit 32 bits; `reliability` takes the video reliability words. Errors
  // display with " at line {l} column {c}".
  static std::expected<TrackRequest, core::json::ReadError> from_json(std::string_view bytes);

  friend bool operator==(const TrackRequest&, const TrackRequest&) = default;
};

}  // namespace velko::track_manager
