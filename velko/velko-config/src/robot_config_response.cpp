#include <velko/config/robot_config_response.hpp>

namespace velko::config {

std::expected<RobotConfigResponse, core::json::ReadError> RobotConfigResponse::from_json(std::string_view body) {
  using core::json::optional;
  using core::json::required;
  auto value = core::json::parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  RobotConfigResponse r;
  std::optional<bool> telemetry;
  if (auto error = core::json::read_object(*value, "RobotConfigResponse",
                                           {
                                               required("velko_url", r.velko_url),
                                               required("velko_udp_url", r.velko_udp_url),
                                               optional("velko_quic_url", r.velko_quic_url),
                                               required("org", r.org),
                                               optional("org_id", r.org_id),
                                               optional("supabase_url", r.supabase_url),
                                               optional("p2p_verify_pubkey", r.p2p_verify_pubkey),
                                               optional("telemetry_enabled", telemetry),
                                           })) {
    return std::unexpected(std::move(*error));
  }
  r.telemetry_enabled = telemetry.value_or(true);
  return r;
}

}  // namespace velko::config
