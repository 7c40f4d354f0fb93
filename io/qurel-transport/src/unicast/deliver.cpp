#include "unicast/deliver.hpp"

#include <qurel/log/log.hpp>
#include <qurel/shm/shm_reader.hpp>
#include <qurel/transport/internal/shm/shm.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

namespace qurel::transport {

namespace {
constexpr std::string_view kDeliverLog = "qurel::transport::unicast";
}  // namespace

QResult<void> deliver_to_handler(TransportPeerEventHandler& handler, message::NetworkMessage&& msg,
                                 const std::optional<UnicastTransportShmContext>& shm) {
  return deliver_to_handler(handler, std::move(msg), shm ? shm->reader.get() : nullptr);
}

QResult<void> deliver_to_handler(TransportPeerEventHandler& handler, message::NetworkMessage&& msg,
                                 const qurel::shm::ShmReader* reader) {
  if (reader != nullptr) {
    if (auto mapped = shm::map_qmsg_to_shmbuf(message::NetworkMessageMut(msg), *reader); !mapped) {
      QLOG(debug, kDeliverLog, "Error receiving SHM buffer: {}", mapped.error());
      return {};
    }
  } else if (shm::has_shm_marker(message::NetworkMessageMut(msg))) {
    // Without shared memory its bytes are references, not payload.
    QLOG(debug, kDeliverLog, "Error receiving SHM buffer: {}", "shared memory was not negotiated with this peer");
    return {};
  }
  return handler.handle_message(std::move(msg));
}

}  // namespace qurel::transport
