// TransportUnicast: the handle through which everything outside the transport manager uses a
// unicast transport. It holds a weak reference: it does not keep the transport alive, and
// once the transport is closed and released every operation fails with "Transport unicast
// closed" (of kind TransportClosed; nothing is logged) and its debug form is that text.
// Copying copies the reference.
// Thread safety: handles may be copied and used from any thread.
// Cancellation: only close() suspends; it says what a cancellation does.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_auth_id.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::transport {

class TransportUnicastTrait;
class TransportPeerEventHandler;

// "Transport unicast closed", of kind TransportClosed.
QError transport_unicast_closed();

class TransportUnicast {
 public:
  TransportUnicast() = default;
  explicit TransportUnicast(const std::shared_ptr<TransportUnicastTrait>& transport) : inner_(transport) {}

  // The transport, while it lives.
  QResult<std::shared_ptr<TransportUnicastTrait>> get_inner() const;

  QResult<protocol::QurelIdProto> get_qid() const;
  QResult<protocol::WhatAmI> get_whatami() const;
  QResult<std::vector<links::Link>> get_links() const;
  QResult<std::shared_ptr<TransportPeerEventHandler>> get_callback() const;
  QResult<bool> is_shm() const;
  QResult<std::optional<protocol::RegionName>> region_name() const;
  QResult<std::optional<protocol::Bound>> get_bound() const;
  // Queues `msg` (its shared-memory payloads may be rewritten for the peer): true when queued,
  // false when dropped; errors as the transport's schedule.
  QResult<bool> schedule(message::NetworkMessage& msg) const;
  // Closes the transport with `reason` (a close reason code): a Close to the peer, its links
  // closed, the handler told (closed), its entry out of the manager's table. Cancellation:
  // none once started: it runs to completion, then the caller sees it.
  asio::awaitable<QResult<void>> close(std::uint8_t reason) const;

  QResult<TransportPeer> get_peer() const;
  QResult<TransportAuthId> get_auth_ids() const;

  // "Transport Unicast { qid: .., whatami: .., is_qos: .., is_shm: .., links: [..] }" plus the
  // transport's own fields, or "Transport unicast closed".
  std::string to_string() const;

  // The same transport (or both dead handles of it).
  friend bool operator==(const TransportUnicast& a, const TransportUnicast& b) {
    return !a.inner_.owner_before(b.inner_) && !b.inner_.owner_before(a.inner_);
  }

 private:
  std::weak_ptr<TransportUnicastTrait> inner_;
};

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::TransportUnicast> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::TransportUnicast& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
