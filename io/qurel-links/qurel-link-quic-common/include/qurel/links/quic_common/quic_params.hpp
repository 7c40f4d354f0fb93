// Endpoint parameters of QUIC links and their application protocols: the "multistream",
// "mixed_rel" and "cwnd_cap_kbps" metadata, the "initial_mtu" and
// "mtu_discovery_interval_secs" configuration, the protocol names a node offers for a pair of
// stream modes, and the modes an agreed name stands for.
// Parsing is exact and case-sensitive: a malformed value is an error, only an absent key takes
// the default.
// Thread safety: plain values and free functions.
#pragma once

#include <qurel/links/quic_common/engine_settings.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::links::quic {

// The value of a stream-mode setting: "0", "1" or "auto".
enum class StreamMode : std::uint8_t { Off = 0, On = 1, Auto = 2 };

struct MultiStreamConfig {
  StreamMode mode = StreamMode::Auto;

  // "multistream" of the metadata; absent is auto. Error: "Invalid multistream config: {raw}".
  static QResult<MultiStreamConfig> create(const protocol::Parameters& metadata);
};

struct MixedRelConfig {
  StreamMode mode = StreamMode::Off;

  // "mixed_rel" of the metadata; absent is off. Error: "Invalid mixed-reliability config: {raw}".
  static QResult<MixedRelConfig> create(const protocol::Parameters& metadata);
};

struct CwndCapConfig {
  // The cap on the congestion window in bytes: 187.5 bytes per kbit/s, never below 65,536.
  std::optional<std::uint64_t> cap_bytes;

  // "cwnd_cap_kbps" of the metadata, a number finite and above zero; absent is no cap.
  // Error: "Invalid cwnd_cap_kbps config: {raw}".
  static QResult<CwndCapConfig> create(const protocol::Parameters& metadata);
};

struct QuicMtuConfig {
  std::optional<std::uint16_t> initial_mtu;
  std::optional<std::uint64_t> mtu_discovery_interval_secs;

  // "initial_mtu" then "mtu_discovery_interval_secs" of the configuration, unsigned decimal
  // with an optional "+". Error: "could not parse QUIC endpoint's {key} value `{raw}`: {why}",
  // why being "cannot parse integer from empty string", "invalid digit found in string" or
  // "number too large to fit in target type".
  static QResult<QuicMtuConfig> try_from(const protocol::Parameters& config);
};

class QuicTransportConfigurator {
 public:
  // An initial MTU above 1200 makes every full packet that size from the start (no discovery,
  // no fallback); 1200 and below change nothing, paths start at 1200 anyway. The discovery
  // interval has no counterpart here: it is checked, then left aside with a debug line.
  static EngineSettings configure_mtu(EngineSettings settings, const QuicMtuConfig& mtu);
};

inline constexpr std::string_view kAlpnQurel = "qurel";
inline constexpr std::string_view kAlpnQurelMs = "qurel-ms";
inline constexpr std::string_view kAlpnQurelMr = "qurel-mr";
inline constexpr std::string_view kAlpnQurelMsMr = "qurel-ms-mr";
inline constexpr std::string_view kAlpnHq29 = "hq-29";

// The names to offer, most preferred first. A mode that is on is demanded: only names with
// it are offered.
std::vector<std::string> compute_alpn_protocols(MultiStreamConfig multistream, MixedRelConfig mixed_rel);

struct AlpnModes {
  bool multistream = false;
  bool mixed_reliability = false;

  friend bool operator==(const AlpnModes&, const AlpnModes&) = default;
};

// The modes of an agreed name, matched on its exact bytes; nothing for a name outside the
// five this system offers.
std::optional<AlpnModes> modes_from_alpn(std::string_view name);

}  // namespace qurel::links::quic
