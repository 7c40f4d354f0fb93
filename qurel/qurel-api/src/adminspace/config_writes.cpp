// Configuration writes through the admin space, and the plug-ins' check of their own section.
#include <qurel/log/log.hpp>

#include "adminspace/adminspace.hpp"

namespace qurel::adminspace {

void AdminSpace::send_push_consume(message::Push& msg, protocol::Reliability, bool) {
  QLOG(trace, kAdminSpaceLog, "recv Push {}", debug_text(msg));
}

QResult<std::optional<nlohmann::json>> AdminSpace::check_config(std::string_view, std::string_view,
                                                                const nlohmann::json&, const nlohmann::json&) {
  return std::optional<nlohmann::json>{};
}

}  // namespace qurel::adminspace
