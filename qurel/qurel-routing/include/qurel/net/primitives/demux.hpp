// DeMux: the receiving side of a transport peer: the transport's peer event handler, called
// with every received network message on the thread that read the link (with the channel's
// lock held: it returns promptly and never closes its transport inline). It runs the face's
// ingress chain (the slot it shares with the face) and hands each kept message to the face
// on that same thread; an OAM goes to the strategy of the face's region under the control
// mutex and the tables write lock, and what that emits is sent after both are released.
// A refused Request is answered out of the same face with a ResponseFinal, a refused
// Interest with a Declare carrying DeclareFinal; other refusals drop silently.
// A multicast peer's DeMux has no transport: an OAM from it is refused with "Received network
// OAM from face w/o transport". closed() tells the face (send_close).
// The attach helpers are how the runtime gives a transport its face, in this order: the
// adapters first, then the face (the gateway installs its chains and tells the strategy),
// then the adapters are given the face.
// Thread safety: handle_message may run on several reading threads at once.
#pragma once

#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <memory>
#include <optional>

namespace qurel::net::routing {
class Gateway;
}  // namespace qurel::net::routing

namespace qurel::net::primitives {

class DeMux final : public transport::TransportPeerEventHandler {
 public:
  DeMux(routing::Face face, std::optional<transport::TransportUnicast> transport, routing::IngressSlot ingress);

  const routing::Face& face() const { return face_; }
  const std::optional<transport::TransportUnicast>& transport() const { return transport_; }
  const routing::IngressSlot& ingress() const { return ingress_; }

  // Errors: "Received network OAM from face w/o transport"; the strategy's handle_oam error.
  QResult<void> handle_message(message::NetworkMessage msg) override;
  // The same, for a caller that owns the message already (a session wrapping this one): taken
  // by reference, as the transport passes it, rather than moved into another parameter.
  QResult<void> handle_owned(message::NetworkMessage&& msg);
  void new_link(const links::Link&) override {}
  void del_link(const links::Link&) override {}
  void closed() override;

 private:
  QResult<void> handle_oam(message::Oam& oam);

  routing::Face face_;
  const std::optional<transport::TransportUnicast> transport_;
  const routing::IngressSlot ingress_;
  routing::InterceptorCacheMemo ingress_memo_;
  const protocol::QurelIdProto qid_;
};

// Gives `msg` to `to` through the Primitives operation of its kind (a Push with consume true);
// an OAM is not given (only a face's strategy takes one).
void deliver(Primitives& to, message::NetworkMessage& msg);

// The face of a unicast transport in `region` with `bound`, and its DeMux (to install as the
// transport's callback). Errors: the gateway's new_transport_unicast ("Transport unicast
// closed", the strategy's).
QResult<std::shared_ptr<DeMux>> attach_unicast_transport(routing::Gateway& gateway,
                                                         const transport::TransportUnicast& transport,
                                                         const routing::Region& region, protocol::Bound bound);
// The face of a multicast group, sending through a new McastMux that holds it. Errors:
// "Transport multicast closed".
QResult<routing::Face> attach_multicast_group(routing::Gateway& gateway, const transport::TransportMulticast& group,
                                              const routing::Region& region);
// The face of a peer seen on multicast group `group` (it sends nothing itself) and its DeMux,
// which has no transport.
std::shared_ptr<DeMux> attach_multicast_peer(routing::Gateway& gateway, const protocol::QurelIdProto& qid,
                                             protocol::WhatAmI whatami, const routing::Region& region, protocol::Bound bound,
                                             const transport::TransportMulticast& group);

}  // namespace qurel::net::primitives
