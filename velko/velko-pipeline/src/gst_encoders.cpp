#include <velko/pipeline/gst_encoders.hpp>

#include "gst_elements.hpp"

#include <velko/gst/element.hpp>
#include <velko/media_types/video_types.hpp>

#include <qurel/log/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace velko::pipeline::gst_encoders {

namespace detail::gst_encoders {

using pipeline::detail::kLog;

using media_types::VideoCodec;
using media_types::VideoEncoder;
using media_types::VideoTrackConfig;
using Elements = std::vector<gst::Element>;
using Built = std::expected<Elements, core::BoxedError>;
using Step = std::expected<void, core::BoxedError>;

std::unexpected<core::BoxedError> failure(const qurel::QError& error) {
  return std::unexpected(pipeline::detail::boxed(error));
}

constexpr auto make = pipeline::detail::make_named;

std::expected<gst::Element, core::BoxedError> capsfilter(std::string_view role, std::size_t n, std::string_view caps) {
  auto made = make("capsfilter", role, n);
  if (!made) return made;
  if (auto set = gst::set_from_string(*made, "caps", caps); !set) return failure(set.error());
  return made;
}

// A property every element of the family has: a missing one is an installation we do not
// support, reported rather than skipped.
template <class T>
Step set(const gst::Element& e, std::string_view name, T value) {
  auto done = gst::set_if_present(e, name, value);
  if (!done) return failure(done.error());
  if (!*done) return std::unexpected(core::BoxedError(fmt::format("{} has no property \"{}\"", gst::name_of(e), name)));
  return {};
}

template <class T>
Step set_optional(const gst::Element& e, std::string_view name, T value) {
  auto done = gst::set_if_present(e, name, value);
  if (!done) return failure(done.error());
  return {};
}

// Enumerations and flags, from the word a launch line would write.
Step set_word(const gst::Element& e, std::string_view name, std::string_view word) {
  if (auto done = gst::set_from_string(e, name, word); !done) return failure(done.error());
  return {};
}

Step set_word_if_present(const gst::Element& e, std::string_view name, std::string_view word) {
  if (!gst::has_property(e, name)) return {};
  return set_word(e, name, word);
}

#define VELKO_ENC_TRY(expr)                                   \
  do {                                                        \
    if (auto velko_enc_step_ = (expr); !velko_enc_step_) {    \
      return std::unexpected(std::move(velko_enc_step_.error())); \
    }                                                         \
  } while (false)

#define VELKO_ENC_PUSH(out, expr)                                  \
  do {                                                             \
    auto velko_enc_made_ = (expr);                                 \
    if (!velko_enc_made_) {                                        \
      return std::unexpected(std::move(velko_enc_made_.error()));  \
    }                                                              \
    (out).push_back(std::move(*velko_enc_made_));                  \
  } while (false)

Built x264_chain(const EncoderChainSettings& s, const VideoTrackConfig& t, std::size_t n) {
  Elements out;
  VELKO_ENC_PUSH(out, make("videoconvert", "videoconvert", n));
  VELKO_ENC_PUSH(out, capsfilter("i420_caps", n, "video/x-raw,format=I420"));
  auto enc = make("x264enc", "x264enc", n);
  if (!enc) return std::unexpected(std::move(enc.error()));
  VELKO_ENC_TRY(set(*enc, "bitrate", t.bitrate));
  VELKO_ENC_TRY(set(*enc, "byte-stream", true));
  VELKO_ENC_TRY(set_word(*enc, "speed-preset", "ultrafast"));
  VELKO_ENC_TRY(set_word(*enc, "tune", "zerolatency"));
  VELKO_ENC_TRY(set(*enc, "bframes", 0u));
  VELKO_ENC_TRY(set(*enc, "key-int-max", x264_key_int_max(s.keyframe_interval)));
  VELKO_ENC_TRY(set_optional(*enc, "aud", false));
  out.push_back(std::move(*enc));
  return out;
}

Built vtenc_chain(const EncoderChainSettings& s, const VideoTrackConfig& t, std::size_t n) {
  QLOG(info, kLog, "Track {}: Building macOS VideoToolbox vtenc_h264 encoder", n);
  Elements out;
  VELKO_ENC_PUSH(out, make("videoconvert", "videoconvert", n));
  VELKO_ENC_PUSH(out, capsfilter("nv12_caps", n, "video/x-raw,format=NV12"));
  auto enc = make("vtenc_h264", "vtenc", n);
  if (!enc) return std::unexpected(std::move(enc.error()));
  VELKO_ENC_TRY(set(*enc, "bitrate", t.bitrate));
  VELKO_ENC_TRY(set(*enc, "realtime", true));
  VELKO_ENC_TRY(set(*enc, "allow-frame-reordering", false));
  VELKO_ENC_TRY(set(*enc, "quality", 0.5));
  VELKO_ENC_TRY(set(*enc, "qos", true));
  VELKO_ENC_TRY(set_word(*enc, "rate-control", "cbr"));
  if (const auto interval = vtenc_max_keyframe_interval(s.keyframe_interval)) {
    VELKO_ENC_TRY(set(*enc, "max-keyframe-interval", *interval));
  }
  QLOG(info, kLog,
       "Track {}: vtenc_h264: bitrate={}kbps, realtime=true, allow-frame-reordering=false, max-keyframe-interval={}", n,
       t.bitrate, s.keyframe_interval);
  out.push_back(std::move(*enc));
  return out;
}

struct NvencFamily {
  std::string_view role;      // element name before the index
  std::string_view label;     // "nvh264enc": in the GDR and QP messages
  std::string_view using_fmt; // "Using NVENC encoder: {}" and its kin
};

NvencFamily nvenc_family(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H265:
      return {"nvenc_h265", "nvh265enc", "Track {}: Using NVENC H.265 encoder: {}"};
    case VideoCodec::AV1:
      return {"nvenc_av1", "nvav1enc", "Track {}: Using NVENC AV1 encoder: {}"};
    case VideoCodec::H264:
      break;
  }
  return {"nvenc", "nvh264enc", "Track {}: Using NVENC encoder: {}"};
}

std::string no_nvenc_text(VideoCodec codec, const std::array<std::string, 2>& tried) {
  const std::string list = fmt::format("[\"{}\", \"{}\"]", tried[0], tried[1]);
  switch (codec) {
    case VideoCodec::H265:
      return fmt::format("No NVENC H.265 encoder available. Tried: {}", list);
    case VideoCodec::AV1:
      return fmt::format("No NVENC AV1 encoder available (requires Ada Lovelace GPU or newer). Tried: {}", list);
    case VideoCodec::H264:
      break;
  }
  return fmt::format(
      "No NVENC encoder available. Tried: {}\n"
      "GStreamer's nvcodec plugin failed to provide an encoder. Common causes:\n"
      "- NVIDIA driver older than the plugin's NVENC API (NvEncOpenEncodeSessionEx error 15) — update the driver\n"
      "- CUDA runtime/nvrtc older than the GPU architecture (`nvrtc: invalid value for --gpu-architecture`) — update "
      "CUDA\n"
      "Or select a different encoder for the track: `encoder: vah264enc` (Intel/AMD VA-API) or `encoder: x264enc` (CPU).",
      list);
}

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

Step nvenc_properties(const gst::Element& enc, const EncoderChainSettings& s, const VideoTrackConfig& t,
                      std::size_t n, VideoCodec codec, std::string_view label) {
  const bool h264 = codec == VideoCodec::H264;
  const bool av1 = codec == VideoCodec::AV1;
  VELKO_ENC_TRY(set(enc, "bitrate", t.bitrate));
  VELKO_ENC_TRY(set(enc, "strict-gop", true));
  if (!av1) VELKO_ENC_TRY(set(enc, "aud", false));
  if (codec == VideoCodec::H265) {
    VELKO_ENC_TRY(set_optional(enc, "b-adapt", false));
  } else {
    VELKO_ENC_TRY(set(enc, "b-adapt", false));
  }
  VELKO_ENC_TRY(set(enc, "rc-lookahead", 0u));
  VELKO_ENC_TRY(set(enc, "vbv-buffer-size", vbv_size_kbit(s.rate_buffer_seconds, frame_budget_kbit(t.bitrate, t.fps))));

  // Keyframes: column intra refresh where the encoder offers it.
  if (t.intra_refresh && gst::has_property(enc, "gdr-mode")) {
    VELKO_ENC_TRY(set_word(enc, "gdr-mode", "column"));
    QLOG(info, kLog, "Track {}: {}: GDR enabled (column-based intra refresh)", n, label);
    const std::int32_t gop = saturate_i32(std::int64_t{10} * t.fps);
    VELKO_ENC_TRY(set(enc, "gop-size", gop));
    QLOG(info, kLog, "Track {}: {}: gop-size={} (fallback with GDR)", n, label, gop);
  } else {
    if (t.intra_refresh) {
      QLOG(warn, kLog, "Track {}: {}: gdr-mode property not available, using standard keyframes", n, label);
    }
    VELKO_ENC_TRY(set(enc, "gop-size", s.keyframe_interval));
  }

  const std::string_view rc = gst::has_property(enc, "rate-control") ? "rate-control" : "rc-mode";
  VELKO_ENC_TRY(set_word(enc, rc, t.adaptive_bitrate ? "vbr" : "cbr"));
  if (t.adaptive_bitrate && gst::has_property(enc, "peak-bitrate")) {
    VELKO_ENC_TRY(set(enc, "peak-bitrate", t.max_bitrate_kbps.value_or(t.bitrate)));
  }

  if (gst::has_property(enc, "b-frames")) {
    VELKO_ENC_TRY(set(enc, "b-frames", 0u));
    VELKO_ENC_TRY(set(enc, "zero-reorder-delay", true));
  } else if (h264 || gst::has_property(enc, "bframes")) {
    VELKO_ENC_TRY(set(enc, "bframes", 0u));
    VELKO_ENC_TRY(set(enc, "zerolatency", true));
  }

  if (h264) VELKO_ENC_TRY(set_optional(enc, "cabac", false));
  if (!av1) VELKO_ENC_TRY(set_optional(enc, "repeat-sequence-header", true));

  if (gst::has_property(enc, "preset")) {
    if (gst::has_property(enc, "tune")) {
      VELKO_ENC_TRY(set_word(enc, "preset", "p4"));
      VELKO_ENC_TRY(set_word(enc, "tune", "ultra-low-latency"));
      VELKO_ENC_TRY(set_word_if_present(enc, "multi-pass", "two-pass-quarter"));
    } else {
      VELKO_ENC_TRY(set_word(enc, "preset", "low-latency-hq"));
    }
  }

  if (h264) {
    if (const auto qp = qp_range_for_bitrate(t, t.bitrate)) {
      if (gst::has_property(enc, "qp-range")) {
        VELKO_ENC_TRY(set(enc, "qp-range", std::string_view(*qp)));
        QLOG(info, kLog, "Track {}: nvh264enc: qp-range={}", n, *qp);
      } else {
        // The track still streams, without the QP bounds.
        QLOG(warn, kLog, "Track {}: nvh264enc missing qp-range property", n);
      }
    }
  }
  return {};
}

Built nvenc_chain(const EncoderChainSettings& s, const VideoTrackConfig& t, std::size_t n) {
  const VideoCodec codec = t.encoder.codec();
  const NvencFamily family = nvenc_family(codec);
  Elements out;
  VELKO_ENC_PUSH(out, make("videocrop", "videocrop", n));
  VELKO_ENC_PUSH(out, make("videoscale", "videoscale", n));
  VELKO_ENC_PUSH(out, capsfilter("scale_caps", n, "video/x-raw"));
  VELKO_ENC_PUSH(out, make("videoconvert", "videoconvert", n));
  VELKO_ENC_PUSH(out, capsfilter("nv12_caps", n, "video/x-raw,format=NV12"));

  const std::array<std::string, 2> candidates = nvenc_candidates(codec, s.gpu_id);
  gst::Element enc;
  std::string_view chosen;
  for (const std::string& factory : candidates) {
    if (auto made = make(factory, family.role, n)) {
      enc = std::move(*made);
      chosen = factory;
      break;
    }
    QLOG(debug, kLog, "Track {}: Encoder {} not available, trying next", n, factory);
  }
  if (!enc) return std::unexpected(core::BoxedError(no_nvenc_text(codec, candidates)));
  QLOG(info, kLog, fmt::runtime(family.using_fmt), n, chosen);

  if (chosen.find("cuda") != std::string_view::npos) {
    auto upload = make("cudaupload", "cudaupload", n);
    if (!upload) return std::unexpected(std::move(upload.error()));
    if (s.gpu_id >= 0) VELKO_ENC_TRY(set(*upload, "cuda-device-id", s.gpu_id));
    out.push_back(std::move(*upload));
  }
  VELKO_ENC_TRY(nvenc_properties(enc, s, t, n, codec, family.label));
  out.push_back(std::move(enc));
  if (codec == VideoCodec::H264) {
    VELKO_ENC_PUSH(out, capsfilter("h264profile", n, "video/x-h264,profile=constrained-baseline"));
  } else if (codec == VideoCodec::H265) {
    VELKO_ENC_PUSH(out, capsfilter("h265profile", n, "video/x-h265,profile=main"));
  }
  return out;
}

Built va_current_chain(const EncoderChainSettings& s, const VideoTrackConfig& t, std::size_t n) {
  const bool node = s.gpu_id >= 1;
  const std::int64_t r = std::int64_t{128} + s.gpu_id;
  Elements out;
  auto post = make(node ? fmt::format("varenderD{}postproc", r) : std::string("vapostproc"), "vapostproc", n);
  if (!post) return std::unexpected(std::move(post.error()));
  VELKO_ENC_TRY(set_word(*post, "scale-method", "fast"));
  VELKO_ENC_TRY(set(*post, "qos", true));
  out.push_back(std::move(*post));
  VELKO_ENC_PUSH(out, capsfilter("scale_caps", n, "video/x-raw(memory:VAMemory),format=NV12"));

  auto enc = make(node ? fmt::format("varenderD{}h264enc", r) : std::string("vah264enc"), "vaenc", n);
  if (!enc) enc = make(node ? fmt::format("varenderD{}h264lpenc", r) : std::string("vah264lpenc"), "vaenc", n);
  if (!enc) return std::unexpected(std::move(enc.error()));

  const bool stitched = !t.stitch_sources.empty();
  const std::uint64_t target =
      stitched ? std::min<std::uint64_t>(std::uint64_t{5} * t.bitrate, 4294967295u) / 4 : t.bitrate;
  const std::uint32_t cpb = stitched ? std::max<std::uint32_t>(t.bitrate / 10, 128)
                                     : vbv_size_kbit(s.rate_buffer_seconds, frame_budget_kbit(t.bitrate, t.fps));
  VELKO_ENC_TRY(set(*enc, "aud", false));
  VELKO_ENC_TRY(set(*enc, "b-frames", 0u));
  VELKO_ENC_TRY(set(*enc, "cpb-size", cpb));
  VELKO_ENC_TRY(set(*enc, "dct8x8", false));
  if (t.intra_refresh) {
    QLOG(debug, kLog, "Track {}: vah264enc: intra_refresh requested but VA-API does not support GDR, using standard keyframes",
         n);
  }
  VELKO_ENC_TRY(set(*enc, "key-int-max", va_key_int_max(s.keyframe_interval)));
  VELKO_ENC_TRY(set_word(*enc, "mbbrc", "disabled"));
  VELKO_ENC_TRY(set(*enc, "num-slices", 4u));
  VELKO_ENC_TRY(set(*enc, "ref-frames", 1u));
  VELKO_ENC_TRY(set_word(*enc, "rate-control", stitched || t.adaptive_bitrate ? "vbr" : "cbr"));
  VELKO_ENC_TRY(set(*enc, "target-usage", stitched ? 1u : 6u));
  if (stitched) VELKO_ENC_TRY(set_optional(*enc, "target-percentage", 80u));
  VELKO_ENC_TRY(set(*enc, "bitrate", static_cast<std::uint32_t>(target)));
  out.push_back(std::move(*enc));
  return out;
}

Built va_legacy_chain(const EncoderChainSettings& s, const VideoTrackConfig& t, std::size_t n) {
  QLOG(info, kLog, "Track {}: using legacy GStreamer vaapih264enc compatibility path", n);
  Elements out;
  VELKO_ENC_PUSH(out, make("videoconvert", "va_cpu_convert", n));
  VELKO_ENC_PUSH(out, capsfilter("va_cpu_nv12_caps", n, "video/x-raw,format=NV12"));
  auto post = make("vaapipostproc", "vapostproc", n);
  if (!post) return std::unexpected(std::move(post.error()));
  VELKO_ENC_TRY(set_word(*post, "scale-method", "fast"));
  VELKO_ENC_TRY(set(*post, "qos", true));
  out.push_back(std::move(*post));
  VELKO_ENC_PUSH(out, capsfilter("scale_caps", n, "video/x-raw(memory:VASurface),format=NV12"));
  auto enc = make("vaapih264enc", "vaenc", n);
  if (!enc) return std::unexpected(std::move(enc.error()));
  VELKO_ENC_TRY(set(*enc, "aud", false));
  VELKO_ENC_TRY(set(*enc, "max-bframes", 0u));
  VELKO_ENC_TRY(set(*enc, "cpb-length", static_cast<std::uint32_t>(std::trunc(s.rate_buffer_seconds * 1000.0))));
  VELKO_ENC_TRY(set(*enc, "dct8x8", false));
  VELKO_ENC_TRY(set(*enc, "keyframe-period", va_key_int_max(s.keyframe_interval)));
  VELKO_ENC_TRY(set_word(*enc, "mbbrc", "off"));
  VELKO_ENC_TRY(set(*enc, "num-slices", 4u));
  VELKO_ENC_TRY(set(*enc, "refs", 1u));
  VELKO_ENC_TRY(set_word(*enc, "rate-control", t.adaptive_bitrate ? "vbr" : "cbr"));
  VELKO_ENC_TRY(set(*enc, "quality-level", 6u));
  VELKO_ENC_TRY(set(*enc, "bitrate", t.bitrate));
  out.push_back(std::move(*enc));
  return out;
}

#undef VELKO_ENC_TRY
#undef VELKO_ENC_PUSH

}  // namespace detail::gst_encoders

using namespace detail::gst_encoders;

std::expected<std::vector<gst::Element>, core::BoxedError> build_encoder(const EncoderChainSettings& settings,
                                                                         const VideoTrackConfig& track,
                                                                         std::size_t index) {
  if (track.fps == 0) {
    // The start refuses such a track before building; a direct caller gets a clear error.
    return std::unexpected(core::BoxedError(fmt::format("Track {}: fps must be set before the encoder is built", index)));
  }
  switch (track.encoder) {
    case VideoEncoder::X264:
      return x264_chain(settings, track, index);
    case VideoEncoder::VtH264:
      return vtenc_chain(settings, track, index);
    case VideoEncoder::NvH264:
    case VideoEncoder::NvH265:
    case VideoEncoder::NvAv1:
      return nvenc_chain(settings, track, index);
    case VideoEncoder::VaH264:
      if (choose_va_variant(settings.gpu_id, [](std::string_view f) { return gst::has_factory(f); }) ==
          VaVariant::legacy) {
        return va_legacy_chain(settings, track, index);
      }
      return va_current_chain(settings, track, index);
  }
  return std::unexpected(core::BoxedError(fmt::format("Track {}: unknown encoder", index)));
}

std::optional<std::string> qp_range_for_bitrate(const VideoTrackConfig& track, std::uint32_t bitrate_kbps) {
  if (!track.min_bitrate_kbps || !track.max_bitrate_kbps || *track.min_bitrate_kbps >= *track.max_bitrate_kbps) {
    return std::nullopt;
  }
  const double lo = *track.min_bitrate_kbps;
  const double hi = *track.max_bitrate_kbps;
  const double above = bitrate_kbps < *track.min_bitrate_kbps ? 0.0 : bitrate_kbps - lo;
  const double t = std::min(above / (hi - lo), 1.0);
  const double f = std::log2(3.0 * t + 1.0);
  const auto i_max = static_cast<unsigned>(std::max(48.0 - 10.0 * f, 22.0));
  const auto p_max = static_cast<unsigned>(std::max(45.0 - 11.5 * f, 18.0));
  return fmt::format("{},{}:{},{}", 22, i_max, 18, p_max);
}

std::uint32_t frame_budget_kbit(std::uint32_t bitrate_kbps, std::uint32_t fps) {
  return bitrate_kbps / fps + (bitrate_kbps % fps != 0 ? 1 : 0);
}

std::uint32_t vbv_size_kbit(double rate_buffer_seconds, std::uint32_t frame_budget) {
  const double v = std::trunc(rate_buffer_seconds * frame_budget);
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

std::int32_t x264_key_int_max(std::int32_t keyframe_interval) {
  if (keyframe_interval == -1) return 1024;
  return keyframe_interval < 2 ? 1 : keyframe_interval;
}

std::int32_t va_key_int_max(std::int32_t keyframe_interval) {
  return keyframe_interval == -1 ? 1024 : keyframe_interval;
}

std::optional<std::int32_t> vtenc_max_keyframe_interval(std::int32_t keyframe_interval) {
  if (keyframe_interval == -1) return 0;
  if (keyframe_interval > 0) return keyframe_interval;
  return std::nullopt;
}

std::array<std::string, 2> nvenc_candidates(VideoCodec codec, std::int32_t gpu_id) {
  const std::string_view c = codec == VideoCodec::H265 ? "h265" : codec == VideoCodec::AV1 ? "av1" : "h264";
  if (gpu_id < 1) return {fmt::format("nvcuda{}enc", c), fmt::format("nv{}enc", c)};
  return {fmt::format("nvcuda{}device{}enc", c, gpu_id), fmt::format("nv{}device{}enc", c, gpu_id)};
}

VaVariant choose_va_variant(std::int32_t gpu_id, const std::function<bool(std::string_view)>& has_factory) {
  const bool current = gpu_id < 1 ? has_factory("vah264enc") || has_factory("vah264lpenc")
                                  : has_factory(fmt::format("varenderD{}h264enc", std::int64_t{128} + gpu_id)) ||
                                        has_factory(fmt::format("varenderD{}h264lpenc", std::int64_t{128} + gpu_id));
  if (!current && has_factory("vaapih264enc")) return VaVariant::legacy;
  return VaVariant::current;
}

}  // namespace velko::pipeline::gst_encoders
