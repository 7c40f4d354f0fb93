// The start of multicast scouting. Sending Scouts and connecting to the nodes that answer
// are not part of the node yet: until they are, a start that needs scouting fails with an
// error that says so, rather than starting a node that finds nobody.
#include "orchestrator/scouting_entry.hpp"

namespace qurel::net::runtime {

namespace {
constexpr std::string_view kScoutingUnavailable =
    "Multicast scouting is not available yet: set scouting/multicast/enabled to false";
}  // namespace

asio::awaitable<QResult<void>> start_scout(Runtime, ScoutingSettings, net_protocol::AutoConnect) {
  co_return std::unexpected(QERR("{}", kScoutingUnavailable));
}

asio::awaitable<QResult<void>> start_client_scouting(Runtime, ScoutingSettings, bool) {
  co_return std::unexpected(QERR("{}", kScoutingUnavailable));
}

}  // namespace qurel::net::runtime
