// The start of multicast scouting by role: routers and peers hand it to start_scout; a
// client binds its sockets itself, scouts for a first node when it has no endpoint, and
// answers Scouts while it lives.
#include <qurel/runtime/q_runtime.hpp>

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
  const UdpEndpoint group = to_udp_endpoint(settings.address);
  const std::vector<IpAddr> interfaces = get_interfaces(settings.interface);
  std::optional<UdpSocket> mcast;
  if (settings.listen) {
    QResult<UdpSocket> bound = bind_mcast_port(group, interfaces, settings.ttl);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    mcast.emplace(std::move(*bound));
  }
  if (interfaces.empty()) co_return std::unexpected(QERR("Unable to find multicast interface!"));
  std::vector<UdpSocket> ucast;
  for (const IpAddr& address : interfaces) {
    if (QResult<UdpSocket> bound = bind_ucast_port(address, settings.ttl)) ucast.push_back(std::move(*bound));
  }
  if (ucast.empty()) co_return std::unexpected(QERR("Unable to bind UDP port to any multicast interface!"));
  if (connect_list_empty) {
    QResult<void> found = co_await connect_first(runtime, ucast, settings.client_autoconnect, group,
                                                 std::chrono::duration_cast<std::chrono::nanoseconds>(settings.timeout));
    if (!found) co_return found;
  }
  if (mcast) {
    auto answer = [](Runtime rt, UdpSocket m, std::vector<UdpSocket> u) -> asio::awaitable<void> {
      co_await responder(std::move(rt), m, u);
    };
    (void)runtime.state()->task_controller().spawn_abortable_with_rt(
        ::qurel::runtime::QRuntime::Net, answer(runtime, std::move(*mcast), std::move(ucast)));
  }
  co_return QResult<void>{};
}

}  // namespace qurel::net::runtime
