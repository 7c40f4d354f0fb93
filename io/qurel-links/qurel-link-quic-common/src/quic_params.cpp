#include <qurel/links/quic_common/quic_params.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/parse_integer.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace qurel::links::quic {

namespace {

constexpr std::uint64_t kMinCwndCap = 65'536;

// "0", "1" or "auto" under `key`; `absent` without it. Error: "Invalid {what} config: {raw}".
QResult<StreamMode> read_stream_mode(const protocol::Parameters& metadata, std::string_view key, StreamMode absent,
                                     std::string_view what) {
  const auto raw = metadata.get(key);
  if (!raw) return absent;
  if (*raw == "0") return StreamMode::Off;
  if (*raw == "1") return StreamMode::On;
  if (*raw == "auto") return StreamMode::Auto;
  return std::unexpected(QERR("Invalid {} config: {}", what, *raw));
}

// The ordinary decimal syntax with an optional sign and exponent; the words for infinity and
// not-a-number parse too (the caller refuses them).
std::optional<double> parse_double(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  // Out of range still reads as a number: its sign decides whether it passes.
  if (ec == std::errc::result_out_of_range) return value;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// An unsigned decimal of T's width under `key`; the error carries the parser's own words.
template <class T>
QResult<std::optional<T>> parse_unsigned(const protocol::Parameters& config, std::string_view key) {
  const auto raw = config.get(key);
  if (!raw) return std::optional<T>();
  const QResult<std::uint64_t> parsed = protocol::parse_integer(*raw, {.max = std::numeric_limits<T>::max()});
  if (!parsed) {
    return std::unexpected(
        QERR("could not parse QUIC endpoint's {} value `{}`: {}", key, *raw, parsed.error().message()));
  }
  return std::optional<T>(static_cast<T>(*parsed));
}

}  // namespace

QResult<MultiStreamConfig> MultiStreamConfig::create(const protocol::Parameters& metadata) {
  return MultiStreamConfig{QTRY(read_stream_mode(metadata, "multistream", StreamMode::Auto, "multistream"))};
}

QResult<MixedRelConfig> MixedRelConfig::create(const protocol::Parameters& metadata) {
  return MixedRelConfig{QTRY(read_stream_mode(metadata, "mixed_rel", StreamMode::Off, "mixed-reliability"))};
}

QResult<CwndCapConfig> CwndCapConfig::create(const protocol::Parameters& metadata) {
  const auto raw = metadata.get("cwnd_cap_kbps");
  if (!raw) return CwndCapConfig{};
  const auto kbps = parse_double(*raw);
  if (!kbps || !std::isfinite(*kbps) || !(*kbps > 0)) {
    return std::unexpected(QERR("Invalid cwnd_cap_kbps config: {}", *raw));
  }
  // Bytes per kbit/s x 2.5 x 2 x 0.3, in this order, as the window is sized elsewhere.
  const double bytes = *kbps * 1000.0 * 0.125 * 2.5 * 2.0 * 0.3;
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  const std::uint64_t truncated =
      bytes >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
  return CwndCapConfig{std::max(truncated, kMinCwndCap)};
}

QResult<QuicMtuConfig> QuicMtuConfig::try_from(const protocol::Parameters& config) {
  QuicMtuConfig out;
  out.initial_mtu = QTRY(parse_unsigned<std::uint16_t>(config, "initial_mtu"));
  out.mtu_discovery_interval_secs = QTRY(parse_unsigned<std::uint64_t>(config, "mtu_discovery_interval_secs"));
  return out;
}

EngineSettings QuicTransportConfigurator::configure_mtu(EngineSettings settings, const QuicMtuConfig& mtu) {
  constexpr std::uint16_t kStartMtu = 1200;
  if (mtu.initial_mtu && *mtu.initial_mtu > kStartMtu) {
    settings.fixed_packet_size = true;
    settings.max_tx_udp_payload_size = *mtu.initial_mtu;
  }
  if (mtu.mtu_discovery_interval_secs) {
    QLOG(debug, "qurel::links::quic", "mtu_discovery_interval_secs={} ignored: paths are probed once",
         *mtu.mtu_discovery_interval_secs);
  }
  return settings;
}

std::vector<std::string> compute_alpn_protocols(MultiStreamConfig multistream, MixedRelConfig mixed_rel) {
  const StreamMode m = multistream.mode;
  const StreamMode r = mixed_rel.mode;
  std::vector<std::string> out;
  if (m != StreamMode::Off) {
    if (r != StreamMode::Off) out.emplace_back(kAlpnQurelMsMr);
    if (r != StreamMode::On) out.emplace_back(kAlpnQurelMs);
    if (m == StreamMode::On) return out;
  }
  if (r != StreamMode::Off) out.emplace_back(kAlpnQurelMr);
  if (m != StreamMode::On && r != StreamMode::On) {
    out.emplace_back(kAlpnQurel);
    out.emplace_back(kAlpnHq29);
  }
  return out;
}

std::optional<AlpnModes> modes_from_alpn(std::string_view name) {
  if (name == kAlpnQurelMsMr) return AlpnModes{true, true};
  if (name == kAlpnQurelMs) return AlpnModes{true, false};
  if (name == kAlpnQurelMr) return AlpnModes{false, true};
  if (name == kAlpnQurel || name == kAlpnHq29) return AlpnModes{false, false};
  return std::nullopt;
}

}  // namespace qurel::links::quic
