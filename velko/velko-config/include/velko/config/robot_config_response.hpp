// RobotConfigResponse: the cloud API's answer to GET /api/keys/config, read strictly (unknown
// members ignored; "missing field `x`", "duplicate field `x`" with the " at line L column C"
// suffix of the strict reader).
// Thread safety: a plain value type; from_json is a pure function.
#pragma once

#include <velko/core/strict_json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velko::config {

struct RobotConfigResponse {
  std::string velko_url;  // read, not used further
  std::string velko_udp_url;
  std::optional<std::string> velko_quic_url;
  std::string org;
  std::optional<std::string> org_id;
  std::optional<std::string> supabase_url;
  std::optional<std::string> p2p_verify_pubkey;
  bool telemetry_enabled = true;  // true when absent

  static std::expected<RobotConfigResponse, core::json::ReadError> from_json(std::string_view body);
};

}  // namespace velko::config
