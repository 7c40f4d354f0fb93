// AudioTrackConfigYaml: one declared audio track in the user's words. AudioTrackConfigYaml{}
// holds the defaults a declaration starts from; to_track_config checks the entry and gives the
// capture pipeline's record.
// Thread safety: a plain value type.
#pragma once

#include <velko/core/boxed_error.hpp>
#include <velko/media/audio_types.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velko::config {

struct AudioTrackConfigYaml {
  std::string name = "mic";
  std::string source_type = "auto";  // an audio source word
  std::string codec = "opus";
  std::optional<std::string> device;
  std::optional<std::string> pipeline;  // launch text of a "pipeline" source
  std::uint32_t bitrate_kbps = 64;
  std::uint32_t sample_rate = 48000;
  std::uint8_t channels = 2;
  std::uint32_t frame_ms = 20;  // 2 stands for 2.5 ms
  bool inband_fec = false;
  bool dtx = false;
  std::uint64_t rlnc_window = 4;
  float repair_rate = 0.5F;
  bool allow_missing = true;
  bool enabled = true;  // entries with false are not started

  // The capture record, checked in this order (the first failure is returned, every text
  // beginning "audio track '{name}': "): the source word, the codec word, a non-blank pipeline
  // for a "pipeline" source, frame_ms in [2, 5, 10, 20, 40, 60], sample_rate in [8000, 12000,
  // 16000, 24000, 48000], channels 1 or 2. The bitrate saturates at 4294967295 bit/s, the RLNC
  // window is held to 1..32, a negative or not-a-number repair rate becomes 0. The entry is
  // never changed.
  std::expected<media::AudioTrackConfig, core::BoxedError> to_track_config() const;

  friend bool operator==(const AudioTrackConfigYaml&, const AudioTrackConfigYaml&) = default;
};

}  // namespace velko::config
