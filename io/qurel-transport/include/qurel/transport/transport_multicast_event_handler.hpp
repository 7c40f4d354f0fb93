// TransportMulticastEventHandler: the events of one multicast group: each peer learnt (the
// handler returned receives that peer's events) and the group's end. Implemented by the
// runtime and the session API. Calls must return promptly; they come from the group's
// receive task, on any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <memory>

namespace qurel::transport {

class TransportPeerEventHandler;

class TransportMulticastEventHandler {
 public:
  virtual ~TransportMulticastEventHandler() = default;

  virtual QResult<std::shared_ptr<TransportPeerEventHandler>> new_peer(const TransportPeer& peer) = 0;
  virtual void closed() = 0;
};

}  // namespace qurel::transport
