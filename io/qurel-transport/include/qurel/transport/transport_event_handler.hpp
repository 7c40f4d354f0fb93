// TransportEventHandler: how a node's transport manager announces new transports to the
// runtime (one per node). new_unicast runs once per new unicast transport, after it entered
// the manager's table and its transmission started; the handler it returns receives that
// transport's events. A failure makes the manager close the transport.
// Calls must return promptly (the establishing task waits; meanwhile the new link is not
// read). Thread safety: implementations are called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/transport/transport_peer.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <memory>

namespace qurel::transport {

class TransportPeerEventHandler;
class TransportMulticastEventHandler;
class TransportMulticast;

class TransportEventHandler {
 public:
  virtual ~TransportEventHandler() = default;

  virtual QResult<std::shared_ptr<TransportPeerEventHandler>> new_unicast(const TransportPeer& peer,
                                                                          const TransportUnicast& transport) = 0;
  virtual QResult<std::shared_ptr<TransportMulticastEventHandler>> new_multicast(
      const TransportMulticast& transport) = 0;
};

}  // namespace qurel::transport
