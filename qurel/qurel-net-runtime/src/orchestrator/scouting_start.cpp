// Where start-up meets multicast scouting: the entry points of start-up by role over the
// scouting sockets, the responder and the scout loop (orchestrator/scouting.hpp).
#include <qurel/runtime/runtime.hpp>

#include "orchestrator/scouting.hpp"
#include "orchestrator/scouting_entry.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

asio::awaitable<QResult<void>> start_scout(Runtime runtime, ScoutingSettings settings,
                                           net_protocol::AutoConnect autoconnect) {
  co_return start_scout(runtime, settings.listen, std::move(autoconnect), to_udp_endpoint(settings.address),
                        settings.interface);
}

asio::awaitable<QResult<void>> start_client_scouting(Runtime runtime, ScoutingSettings settings,
                                                     bool connect_list_empty) {
  const std::vector<IpAddr> interfaces = get_interfaces(settings.interface);
  const UdpEndpoint group = to_udp_endpoint(settings.address);
  std::optional<UdpSocket> mcast;
  if (settings.listen) {
    QResult<UdpSocket> bound = bind_mcast_port(group, interfaces, settings.ttl);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    mcast.emplace(std::move(*bound));
  }
  if (interfaces.empty()) co_return std::unexpected(QError("Unable to find multicast interface!"));
  std::vector<UdpSocket> ucast = bind_ucast_ports(interfaces, settings.ttl);
  if (ucast.empty()) co_return std::unexpected(QError("Unable to bind UDP port to any multicast interface!"));
  if (connect_list_empty) {
    QResult<void> connected =
        co_await connect_first(runtime, ucast, settings.client_autoconnect, group, settings.timeout);
    if (!connected) co_return connected;
  }
  if (mcast) spawn_responder(runtime, std::move(*mcast), std::move(ucast));
  co_return QResult<void>{};
}

}  // namespace qurel::net::runtime
