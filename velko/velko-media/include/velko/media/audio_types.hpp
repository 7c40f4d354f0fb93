// The settings of a robot audio track and what its capture produces.
//  - AudioSourceType: where the audio comes from (Auto: the platform's default input; Alsa;
//    Pulse, also for PipeWire; Pipeline: a launch fragment of the user's ending in raw audio;
//    Test: a 440 Hz sine tone). AudioCodec: Opus, the only codec.
//  - AudioTrackConfig: one track's settings, validated by the robot configuration.
//  - AudioCaps: what a track streams; its JSON form is
//    {"codec":"opus","sample_rate":…,"channels":…,"frame_ms":…,"bitrate_bps":…}.
//  - AudioFrame: one encoded Opus packet with its capture time (local wall clock, µs).
//  - AudioTrackHandle: a started capture's frames (a channel of 8), its drop counter and caps.
// Thread safety: value types; the drop counter is atomic.
#pragma once

#include <qurel/sync/channel.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::media {

class AudioSourceType {
 public:
  enum Value : std::uint8_t { Auto, Alsa, Pulse, Pipeline, Test };

  constexpr AudioSourceType(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): a value of the enumeration
  constexpr operator Value() const { return value_; }         // NOLINT(google-explicit-constructor): switch and compare

  // The kind a word names, trimmed and with its ASCII letters made small: "" and "auto",
  // "alsa", "pulse" / "pulseaudio" / "pipewire", "pipeline" / "gstreamer", "test" / "testsrc".
  // Errors: "unknown audio source_type '{}' (supported: auto, alsa, pulse, pipeline, test)"
  // with the trimmed, lower-cased word.
  static std::expected<AudioSourceType, std::string> from_str(std::string_view word);

 private:
  Value value_;
};

class AudioCodec {
 public:
  enum Value : std::uint8_t { Opus };

  constexpr AudioCodec(Value value = Opus) : value_(value) {}  // NOLINT(google-explicit-constructor): a value of the enumeration
  constexpr operator Value() const { return value_; }           // NOLINT(google-explicit-constructor): switch and compare

  // "opus" or "audio/opus", trimmed and case-folded as AudioSourceType's words. Errors:
  // "unknown audio codec '{}' (supported: opus)".
  static std::expected<AudioCodec, std::string> from_str(std::string_view word);
  // "opus".
  std::string_view name() const;

 private:
  Value value_;
};

struct AudioTrackConfig {
  std::string name;
  AudioSourceType source_type = AudioSourceType::Auto;
  // For Alsa and Pulse; ignored by the other kinds.
  std::optional<std::string> device{};
  // The launch fragment of Pipeline; ignored by the other kinds.
  std::optional<std::string> pipeline{};
  AudioCodec codec = AudioCodec::Opus;
  std::uint32_t bitrate_bps = 64'000;
  std::uint32_t sample_rate = 48'000;
  std::uint8_t channels = 2;
  // Handed to the encoder's frame size unchanged (2 selects its 2.5 ms frames).
  std::uint32_t frame_ms = 20;
  bool inband_fec = false;
  bool dtx = false;
  // A failed capture is restarted instead of ending the track.
  bool allow_missing = false;
  unsigned rlnc_window = 4;
  float repair_rate = 0.5F;
};

struct AudioCaps {
  std::uint32_t sample_rate = 0;
  std::uint32_t frame_ms = 0;
  std::uint32_t bitrate_bps = 0;
  std::uint8_t channels = 0;
  AudioCodec codec = AudioCodec::Opus;

  friend bool operator==(const AudioCaps&, const AudioCaps&) = default;
};

// The compact JSON object of `caps`, keys in the order above.
std::string to_json(const AudioCaps& caps);

struct AudioFrame {
  std::optional<std::uint64_t> capture_us{};
  std::vector<std::uint8_t> data{};
  // The buffer carried GStreamer's DISCONT or RESYNC flag.
  bool discont = false;
};

using AudioFrameChannel = qurel::sync::Channel<AudioFrame>;

struct AudioTrackHandle {
  std::string name;
  AudioFrameChannel::Receiver frames;
  // Packets dropped at capture because the channel was full (or closed); relaxed updates.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  AudioCaps caps;
};

}  // namespace velko::media
