// AutoConfig: the settings of the wire-mode supervisor of an "automatic" video track: the
// round-trip time and loss from which the track goes reliable, the window over which they are
// judged, and how long a verdict must hold before the mode switches each way. A value built with
// AutoConfig{} holds the values a track entry without settings gets.
// Thread safety: a plain value type.
#pragma once

#include <cstdint>
#include <string_view>

namespace velko::track_settings {

struct AutoConfig {
  std::uint32_t rtt_reliable_threshold_ms = 30;  // 1 to 1000
  float loss_reliable_threshold = 0.01F;         // 0.0 to 1.0
  std::uint32_t window_ms = 5000;                // 500 to 60000
  std::uint32_t dwell_to_datagram_ms = 3000;     // 100 to 60000
  std::uint32_t dwell_to_reliable_ms = 30000;    // 1000 to 600000

  // Clamps each value outside its bounds to the nearer bound, in the order window_ms,
  // rtt_reliable_threshold_ms, dwell_to_datagram_ms, dwell_to_reliable_ms,
  // loss_reliable_threshold (a loss that is not a number gets the default 0.01), each clamp
  // logged as a warning naming `label` (plain text, "{robot}/{track}"); then warns, changing
  // nothing, when dwell_to_reliable_ms is below dwell_to_datagram_ms. Warnings go to
  // "velko_network::config" when that level is enabled; the clamping happens regardless.
  static void sanitize(AutoConfig& settings, std::string_view label);

  friend bool operator==(const AutoConfig&, const AutoConfig&) = default;
};

}  // namespace velko::track_settings
