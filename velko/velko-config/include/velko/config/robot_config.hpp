// Config: the robot's whole configuration as one value. There is no file form: the runner
// builds it from the Python declarations, the configuration fetch completes it from the cloud
// API, and the runner hands copies of it (a copy is deep) to the parts that run the robot.
// Each section's defaults are those of a value built with {}.
// Never log or format a Config: it holds the API key and the end-to-end key.
// Thread safety: a plain value type; fetch_from_api changes only its own Config.
#pragma once

#include <velko/config/audio_track_entry.hpp>
#include <velko/config/video_track_entry.hpp>
#include <velko/core/boxed_error.hpp>
#include <velko/core/http_client.hpp>

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velko::config {

// The protocol-stack section, from the Python Robot's arguments.
struct QurelConfig {
  std::string mode = "client";      // the runner accepts only "client"
  std::vector<std::string> listen;  // the runner accepts only an empty list
  std::string protocol = "quic";    // "quic", "udp" or "tcp"
  std::optional<std::string> router;  // an explicit router: selection uses it instead of probing

  friend bool operator==(const QurelConfig&, const QurelConfig&) = default;
};

// The frame-age gate of the control relays.
struct ControlGateConfig {
  std::uint32_t max_age_ms = 1000;
  std::uint32_t signal_window_ms = 500;
  bool enabled = false;

  friend bool operator==(const ControlGateConfig&, const ControlGateConfig&) = default;
};

// The relays of operator control.
struct ControlConfig {
  std::vector<std::string> channels = {"joy"};
  std::optional<std::string> prefix;  // none: "velko/{org}/{robot}/control"
  ControlGateConfig gate;
  bool enabled = true;

  friend bool operator==(const ControlConfig&, const ControlConfig&) = default;
};

// The bridge of operator control into a local ROS graph.
struct RosConfig {
  std::vector<std::string> control_channels = {"joy", "cdr/**"};
  std::vector<std::string> control_topics;
  std::uint32_t domain_id = 0;
  bool enabled = false;

  friend bool operator==(const RosConfig&, const RosConfig&) = default;
};

struct Config {
  QurelConfig qurel;
  ControlConfig control;
  RosConfig ros;
  std::vector<VideoTrackConfigYaml> video_tracks;
  std::vector<AudioTrackConfigYaml> audio_tracks;
  std::optional<std::string> api_key;     // present even when empty
  std::optional<std::string> robot_name;  // the configured name
  // Set by the fetch (router selection replaces router_endpoint with the chosen router).
  std::optional<std::string> router_endpoint;
  std::optional<std::string> org;
  std::optional<std::string> org_id;
  std::optional<std::string> supabase_url;
  std::optional<std::string> p2p_verify_pubkey;
  std::optional<std::string> robot_id;  // the resolved name
  bool brain_authoritative = false;
  bool telemetry_enabled = false;
  bool e2e_encryption = false;
  std::optional<std::array<std::uint8_t, 32>> e2e_key;

  // robot_id when set, else robot_name when set, else a newly generated name (a different one
  // on each call).
  std::string get_robot_name() const;

  // Completes the configuration from the cloud API at `base`: the base is checked first (https,
  // or plain http to a loopback host); one GET "{base}/api/keys/config" carrying only the
  // "x-api-key" header (the client's 10 s limit, no identification headers); then the router
  // endpoint by qurel.protocol ("udp": velko_udp_url; "tcp": its first "udp/" made "tcp/";
  // otherwise velko_quic_url with the stack's 1.9 parameters), and every fetched field
  // replaced, absent values included; robot_id := robot_name, or one generated name.
  // Nothing is changed on failure. Errors (display texts): "api_key is required (set in config
  // file, --api-key, or VELKO_API_KEY env var)"; "Failed to fetch config from API: {client
  // error}"; "API returned error {code} {reason}: {body}"; "Failed to parse API response:
  // {reader error}"; "API config response missing velko_quic_url".
  // Logs at info on "velko_network::robot_runtime": "Fetching config from API ({base})...".
  qurel::asio::awaitable<std::expected<void, core::BoxedError>> fetch_from_api(core::auth::ApiBase base);

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace velko::config
