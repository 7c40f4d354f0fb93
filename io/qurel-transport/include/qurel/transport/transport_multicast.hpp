// TransportMulticast: the handle through which everything outside the transport manager uses
// a multicast transport (one group). It holds a weak reference: it does not keep the
// transport alive, and once the transport is gone every operation fails with "Transport
// multicast closed" and its debug form is that text. Copying copies the reference.
// Thread safety: handles may be copied and used from any thread.
// Cancellation: no operation suspends, so none can be cancelled half-way.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::transport {

class TransportMulticastInner;

// "Transport multicast closed", of kind TransportClosed.
QError transport_multicast_closed();

class TransportMulticast {
 public:
  TransportMulticast() = default;
  explicit TransportMulticast(const std::shared_ptr<TransportMulticastInner>& transport) : inner_(transport) {}

  // The transport, while it lives.
  QResult<std::shared_ptr<TransportMulticastInner>> get_inner() const;

  // The frame sequence-number width of the manager.
  QResult<protocol::Bits> get_sn_resolution() const;
  QResult<bool> is_qos() const;
  QResult<bool> is_shm() const;
  // The descriptor of the group link (its `group` is the group locator). Error also when the
  // transport is closing: "Multicast transport on {} has no link" (the group).
  QResult<links::Link> get_link() const;
  // One TransportPeer per peer learnt from the group, each with the group link as seen from
  // that peer (dst its own address, group the group). Errors: as get_link.
  QResult<std::vector<TransportPeer>> get_peers() const;
  // Queues `msg` for the group; payloads go as bytes (a group takes no shared-memory
  // references). True when queued, false when dropped (also while the transport has no
  // link); error "transport closed" when the pipeline refuses it.
  QResult<bool> schedule(message::NetworkMessage& msg) const;

  // "Transport Multicast { sn_resolution: U32, is_qos: .., is_shm: .., peers: \"(locator:
  // .., qid: .., whatami: ..)..\" }", or "Transport multicast closed".
  std::string to_string() const;

  // The same transport (or both dead handles of it).
  friend bool operator==(const TransportMulticast& a, const TransportMulticast& b) {
    return !a.inner_.owner_before(b.inner_) && !b.inner_.owner_before(a.inner_);
  }

 private:
  std::weak_ptr<TransportMulticastInner> inner_;
};

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::TransportMulticast> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::TransportMulticast& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
