// Where start-up meets multicast scouting, private to the library: the settings start-up
// copies for it, and the two entry points it calls, one for routers and peers and one for
// clients. Their definitions live with the scouting sockets and the scout loop
// (scouting_start.cpp).
// Thread safety: as orchestrator.hpp.
#pragma once

#include <qurel/config/sections/scouting.hpp>
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/whatami_matcher.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace qurel::net::runtime {

// The scouting settings of one start, copied under the configuration lock with the
// defaults applied.
struct ScoutingSettings {
  // Whether the node answers Scouts (scouting/multicast/listen).
  bool listen = true;
  config::SocketAddress address;
  // "auto", or interface names and addresses separated by commas.
  std::string interface = "auto";
  std::uint32_t ttl = 1;
  // The client's scouting time (scouting/timeout).
  std::chrono::milliseconds timeout{3000};
  // The roles a client connects to (scouting/multicast/autoconnect of the client).
  protocol::WhatAmIMatcher client_autoconnect = protocol::WhatAmIMatcher::all();
};

// Routers and peers: the scouting sockets, then the responder (with `settings.listen`) and
// the connects to discovered nodes that `autoconnect` admits, as tasks of the runtime.
// Errors: the multicast socket's (the start fails).
asio::awaitable<QResult<void>> start_scout(Runtime runtime, ScoutingSettings settings,
                                           net_protocol::AutoConnect autoconnect);

// Clients: the interfaces, the multicast socket when listening, one unicast socket per
// interface, then, with no configured endpoint, connecting to the first node found
// (`connect_list_empty`), and the responder as an abortable task when listening.
// Errors: the multicast socket's; "Unable to find multicast interface!"; "Unable to bind
// UDP port to any multicast interface!"; the first connect's ("timeout").
asio::awaitable<QResult<void>> start_client_scouting(Runtime runtime, ScoutingSettings settings,
                                                     bool connect_list_empty);

}  // namespace qurel::net::runtime
