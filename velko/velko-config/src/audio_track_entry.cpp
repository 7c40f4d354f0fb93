#include <velko/config/audio_track_entry.hpp>

#include <velko/core/text.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace velko::config {

namespace {

constexpr std::array<std::uint32_t, 6> kFrameSizes = {2, 5, 10, 20, 40, 60};
constexpr std::array<std::uint32_t, 5> kSampleRates = {8000, 12000, 16000, 24000, 48000};

template <std::size_t N>
bool one_of(const std::array<std::uint32_t, N>& values, std::uint32_t value) {
  return std::ranges::find(values, value) != values.end();
}

}  // namespace

std::expected<media::AudioTrackConfig, core::BoxedError> AudioTrackConfigYaml::to_track_config() const {
  const auto refuse = [this](std::string_view text) {
    return std::unexpected(core::BoxedError(fmt::format("audio track '{}': {}", name, text)));
  };
  auto source = media::AudioSourceType::from_str(source_type);
  if (!source) return refuse(source.error());
  auto codec_word = media::AudioCodec::from_str(codec);
  if (!codec_word) return refuse(codec_word.error());
  if (*source == media::AudioSourceType::Pipeline && (!pipeline || core::trim_unicode(*pipeline).empty())) {
    return refuse("source_type=pipeline requires a `pipeline` string");
  }
  if (!one_of(kFrameSizes, frame_ms)) {
    return refuse(fmt::format("frame_ms={} is not a valid Opus frame size (valid: [{}])", frame_ms,
                              fmt::join(kFrameSizes, ", ")));
  }
  if (!one_of(kSampleRates, sample_rate)) {
    return refuse(fmt::format("sample_rate={} is not supported by Opus (valid: [{}])", sample_rate,
                              fmt::join(kSampleRates, ", ")));
  }
  if (channels != 1 && channels != 2) return refuse(fmt::format("channels={} out of range (1 or 2)", channels));

  media::AudioTrackConfig out;
  out.name = name;
  out.source_type = *source;
  out.device = device;
  out.pipeline = pipeline;
  out.channels = channels;
  out.sample_rate = sample_rate;
  out.frame_ms = frame_ms;
  const std::uint64_t bps = std::uint64_t{bitrate_kbps} * 1000;
  out.bitrate_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
  out.rlnc_window = static_cast<unsigned>(std::clamp<std::uint64_t>(rlnc_window, 1, 32));
  out.repair_rate = std::isnan(repair_rate) || repair_rate < 0 ? 0.0F : repair_rate;
  out.inband_fec = inband_fec;
  out.dtx = dtx;
  out.allow_missing = allow_missing;
  return out;
}

}  // namespace velko::config
