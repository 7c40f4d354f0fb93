#include <velko/track_settings/auto_config.hpp>

#include <qurel/log/log.hpp>

#include <cmath>

namespace velko::track_settings {

namespace detail::auto_config {

void clamp(std::uint32_t& value, std::string_view field, std::uint32_t low, std::uint32_t high, std::string_view label) {
  if (value >= low && value <= high) return;
  const std::uint32_t clamped = value < low ? low : high;
  QLOG(warn, "velko_network::config", "[auto-mode {}] {}={} outside [{}, {}] — clamped to {}", label, field, value, low,
       high, clamped);
  value = clamped;
}

}  // namespace detail::auto_config

void AutoConfig::sanitize(AutoConfig& settings, std::string_view label) {
  using detail::auto_config::clamp;
  clamp(settings.window_ms, "window_ms", 500, 60000, label);
  clamp(settings.rtt_reliable_threshold_ms, "rtt_reliable_threshold_ms", 1, 1000, label);
  clamp(settings.dwell_to_datagram_ms, "dwell_to_datagram_ms", 100, 60000, label);
  clamp(settings.dwell_to_reliable_ms, "dwell_to_reliable_ms", 1000, 600000, label);
  float& loss = settings.loss_reliable_threshold;
  if (!(loss >= 0.0F && loss <= 1.0F)) {
    // No bound is nearer to a loss that is not a number: it gets the default instead.
    const float clamped = std::isnan(loss) ? AutoConfig{}.loss_reliable_threshold : (loss < 0.0F ? 0.0F : 1.0F);
    QLOG(warn, "velko_network::config", "[auto-mode {}] loss_reliable_threshold={} outside [0.0, 1.0] — clamped to {}",
         label, loss, clamped);
    loss = clamped;
  }
  if (settings.dwell_to_reliable_ms < settings.dwell_to_datagram_ms) {
    QLOG(warn, "velko_network::config",
         "[auto-mode {}] dwell_to_reliable_ms ({}) < dwell_to_datagram_ms ({}) — inverts the protective asymmetry; "
         "auto-mode will flap toward Reliable faster than away from it. Verify this is intentional.",
         label, settings.dwell_to_reliable_ms, settings.dwell_to_datagram_ms);
  }
}

}  // namespace velko::track_settings
