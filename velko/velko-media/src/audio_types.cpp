#include <velko/media/audio_types.hpp>

#include <velko/core/json_write.hpp>
#include <velko/core/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velko::media {

namespace detail::audio_types {

// Trimmed, with the ASCII capitals made small.
std::string folded(std::string_view word) { return core::ascii_lower(core::trim_unicode(word)); }

}  // namespace detail::audio_types

std::expected<AudioSourceType, std::string> AudioSourceType::from_str(std::string_view word) {
  const std::string w = detail::audio_types::folded(word);
  if (w.empty() || w == "auto") return AudioSourceType::Auto;
  if (w == "alsa") return AudioSourceType::Alsa;
  if (w == "pulse" || w == "pulseaudio" || w == "pipewire") return AudioSourceType::Pulse;
  if (w == "pipeline" || w == "gstreamer") return AudioSourceType::Pipeline;
  if (w == "test" || w == "testsrc") return AudioSourceType::Test;
  return std::unexpected(fmt::format("unknown audio source_type '{}' (supported: auto, alsa, pulse, pipeline, test)", w));
}

std::expected<AudioCodec, std::string> AudioCodec::from_str(std::string_view word) {
  const std::string w = detail::audio_types::folded(word);
  if (w == "opus" || w == "audio/opus") return AudioCodec::Opus;
  return std::unexpected(fmt::format("unknown audio codec '{}' (supported: opus)", w));
}

std::string_view AudioCodec::name() const { return "opus"; }

std::string to_json(const AudioCaps& caps) {
  nlohmann::ordered_json doc;
  doc["codec"] = std::string(caps.codec.name());
  doc["sample_rate"] = caps.sample_rate;
  doc["channels"] = caps.channels;
  doc["frame_ms"] = caps.frame_ms;
  doc["bitrate_bps"] = caps.bitrate_bps;
  // Only ASCII strings: the writer cannot fail here.
  return core::json::write(doc).value();
}

}  // namespace velko::media
