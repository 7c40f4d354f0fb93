// The end of both handshakes, and the only way into the manager's transport table.
// Thread safety: may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/transport/internal/unicast/link.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace qurel::transport {

struct TransportManagerInner;

// A new transport of the peer (universal or low-latency, as negotiated), or the link joined to
// the peer's transport. Sends the pending OpenAck, starts the link, tells the runtime. From the
// moment the link is part of a transport the rest runs to completion even when the caller is
// cancelled. Errors, each after telling the peer (Close reason): "The transport manager is
// closed. Denying new transport with peer: {}" (GENERIC, once the manager's close began); "{} Attempt to establish
// transport to itself" (CONNECTION_TO_SELF); "Max transports reached ({}). Denying new
// transport with peer: {}" (INVALID); "Transport with peer {} already exist. Invalid config:
// {}. Expected: {}." (INVALID, the existing transport kept); the transport's creation
// (INVALID) or add_link error; the OpenAck's send error and the event handler's error (the
// whole transport closed, GENERIC).
asio::awaitable<QResult<TransportUnicast>> init_transport_unicast(std::shared_ptr<TransportManagerInner> manager,
                                                                  TransportConfigUnicast config,
                                                                  LinkUnicastWithOpenAck link,
                                                                  std::uint32_t peer_initial_sn,
                                                                  std::chrono::milliseconds peer_lease);

}  // namespace qurel::transport
