// The session's side of its node's transport events: the listener records of its two tables,
// and the handlers it registers with the runtime (ConnectivityHandler for new transports,
// ConnectivityPeerHandler for each unicast transport and multicast peer,
// ConnectivityMulticastHandler for each multicast transport). The runtime keeps the handlers
// as long as the transports live, so they reach the session through a weak pointer, locked
// once per call: a session that is gone is a no-op. Handlers return promptly: broadcasting
// only calls the listeners' callbacks (a full FIFO there holds the transport, on purpose).
// Thread safety: handlers are called from the transport layer's threads, several transports
// at once.
#pragma once

#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/info.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport/transport_peer.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace qurel {

class SessionInner;

struct TransportEventsListenerState {
  std::uint32_t id = 0;
  Callback<TransportEvent> callback;
};

struct LinkEventsListenerState {
  std::uint32_t id = 0;
  Callback<LinkEvent> callback;
  // Only the links of this transport (its qid and is_multicast) when set.
  std::optional<info::Transport> transport;
};

class ConnectivityHandler final : public transport::TransportEventHandler {
 public:
  explicit ConnectivityHandler(std::weak_ptr<SessionInner> session) : session_(std::move(session)) {}

  // Broadcasts the transport's Put. Never fails.
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(
      const transport::TransportPeer& peer, const transport::TransportUnicast& transport) override;
  // No event: the group's peers give theirs. Never fails.
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast& transport) override;

 private:
  std::weak_ptr<SessionInner> session_;
};

class ConnectivityPeerHandler final : public transport::TransportPeerEventHandler {
 public:
  ConnectivityPeerHandler(transport::TransportPeer peer, std::weak_ptr<SessionInner> session, bool is_multicast)
      : peer_(std::move(peer)), session_(std::move(session)), is_multicast_(is_multicast) {}

  // Routing's own handler of the transport reads the messages.
  QResult<void> handle_message(message::NetworkMessage) override { return {}; }
  void new_link(const links::Link& link) override;
  void del_link(const links::Link& link) override;
  // The Delete of the transport, describing the peer as it was captured at open.
  void closed() override;

 private:
  const transport::TransportPeer peer_;
  const std::weak_ptr<SessionInner> session_;
  const bool is_multicast_;
};

class ConnectivityMulticastHandler final : public transport::TransportMulticastEventHandler {
 public:
  explicit ConnectivityMulticastHandler(std::weak_ptr<SessionInner> session) : session_(std::move(session)) {}

  // Broadcasts the peer's Put. Never fails.
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_peer(const transport::TransportPeer& peer) override;
  // The group's own end gives no event.
  void closed() override {}

 private:
  std::weak_ptr<SessionInner> session_;
};

}  // namespace qurel
