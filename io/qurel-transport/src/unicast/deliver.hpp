// The last step of every receive path: a received network message handed to the peer's
// handler, its shared-memory references first mapped back into buffers. Shared by the
// universal, the low-latency and the multicast transport.
// Thread safety: free function; called on the thread that read the message.
#pragma once

#include <qurel/message/network_message.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/shm_context.hpp>

#include <optional>

namespace qurel::transport {

class TransportPeerEventHandler;

// Calls `handler` with `msg`, moved into the handler's parameter: the receive paths pass the
// message on by reference, as a move of a whole message costs about as much as encoding it. A
// message whose references cannot be mapped, or that carries the shared-memory marker on a
// transport without a shared-memory reader (its bytes are references, not payload), is dropped
// with the debug line "Error receiving SHM buffer: {}" and that is a success. Error: the
// handler's. `reader` may be null (no shared memory).
QResult<void> deliver_to_handler(TransportPeerEventHandler& handler, message::NetworkMessage&& msg,
                                 const qurel::shm::ShmReader* reader);
QResult<void> deliver_to_handler(TransportPeerEventHandler& handler, message::NetworkMessage&& msg,
                                 const std::optional<UnicastTransportShmContext>& shm);

}  // namespace qurel::transport
