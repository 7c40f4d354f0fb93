// The encoder chain of one track of a GStreamer video pipeline: the ordered elements (converters,
// scaler, capsfilters, the encoder, an optional CUDA upload and a profile capsfilter) that turn
// the raw frames of the track's source chain into an encoded stream, for every encoder family:
// x264enc, VideoToolbox, NVENC (H.264, H.265, AV1) and VA-API (current and legacy plug-ins).
// Settings are low-latency throughout: no B-frames, no look-ahead, a rate buffer of 1.5 or 3
// frames' worth of bits, keyframes only at the pipeline's interval. Elements are named
// "<role>_<track index>" ("x264enc_0", "nvenc_1", "scale_caps_2"): encoder control finds them so.
// Thread safety: any thread; a build touches no shared state.
#pragma once

#include <velko/core/boxed_error.hpp>
#include <velko/gst/handle.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::media_types {
struct VideoTrackConfig;
enum class VideoCodec : std::uint8_t;
}  // namespace velko::media_types

namespace velko::pipeline {

// The three settings of a pipeline the chains read, fixed when the pipeline is created.
struct EncoderChainSettings {
  // Below 1: default factory names; 1 and above: device-specific NVENC factories and VA render
  // nodes. The CUDA upload gets it as its device when it is 0 or more.
  std::int32_t gpu_id = -1;
  // Frames between keyframes; -1 for no periodic keyframes.
  std::int32_t keyframe_interval = -1;
  // The rate-control buffer: frames' worth of bits (NVENC, current VA) or seconds (legacy VA).
  double rate_buffer_seconds = 1.5;
};

namespace gst_encoders {

// The chain for the track's encoder, created and configured but neither added to a pipeline
// nor linked: the caller adds and links them in list order. On error no element survives.
// Errors (display text): the element factory's error for an element that cannot be created or
// configured; for NVENC tracks whose two candidates both fail, the family's "No NVENC … encoder
// available" text naming them. The caller stops building the pipeline.
std::expected<std::vector<gst::Element>, core::BoxedError> build_encoder(const EncoderChainSettings& settings,
                                                                         const media_types::VideoTrackConfig& track,
                                                                         std::size_t index);

// The NVENC H.264 "qp-range" text ("22,48:18,45") for `bitrate_kbps` between the track's
// minimum and maximum bitrate; nothing unless both are configured and min < max.
std::optional<std::string> qp_range_for_bitrate(const media_types::VideoTrackConfig& track,
                                                std::uint32_t bitrate_kbps);

// ceil(bitrate / fps) kbit; fps must not be 0.
std::uint32_t frame_budget_kbit(std::uint32_t bitrate_kbps, std::uint32_t fps);
// trunc(rate_buffer_seconds × frame budget) kbit.
std::uint32_t vbv_size_kbit(double rate_buffer_seconds, std::uint32_t frame_budget_kbit);

// The keyframe settings each family derives from the pipeline's interval.
std::int32_t x264_key_int_max(std::int32_t keyframe_interval);  // 1024 for -1, 1 below 2
std::int32_t va_key_int_max(std::int32_t keyframe_interval);    // 1024 for -1
// VideoToolbox "max-keyframe-interval": 0 for -1, the interval when positive, else unset.
std::optional<std::int32_t> vtenc_max_keyframe_interval(std::int32_t keyframe_interval);

// The two NVENC factory names tried for `codec`, in order.
std::array<std::string, 2> nvenc_candidates(media_types::VideoCodec codec, std::int32_t gpu_id);

// Which VA-API plug-in a VaH264 track uses, chosen from the registry without creating elements.
enum class VaVariant { current, legacy };
VaVariant choose_va_variant(std::int32_t gpu_id, const std::function<bool(std::string_view)>& has_factory);

}  // namespace gst_encoders
}  // namespace velko::pipeline
