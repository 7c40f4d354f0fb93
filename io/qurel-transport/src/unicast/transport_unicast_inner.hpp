// TransportUnicastInner: a unicast transport as its manager sees it, the operations of
// TransportUnicastTrait plus the joining of handshaken links. The manager's table owns each
// transport through a shared pointer to this interface; the layers above hold the surface
// interface (through a TransportUnicast) and never add links.
// TransportStatus sits behind the transport's asynchronous mutex, which also serialises
// add_link: add_link hands its guard back, still locked, until the new link is started.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/transport/internal/unicast/link.hpp>
#include <qurel/transport/transport_unicast_trait.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

namespace qurel::transport {

// A start action of a new link: run at most once.
using StartAction = std::move_only_function<void()>;

struct AddLinkSuccess {
  StartAction start_tx;
  StartAction start_rx;
  MaybeOpenAck open_ack;
  // The transport's status, still locked: add_link is serialised until the caller drops it.
  std::optional<TransportStatusGuard> guard;
};

struct AddLinkFailure {
  QError error;
  // The link(s) given back, for the caller to close with `reason`.
  TransportLinkUnicast link;
  std::optional<TransportLinkUnicast> second;
  std::uint8_t reason;
};

using AddLinkResult = std::expected<AddLinkSuccess, AddLinkFailure>;

class TransportUnicastInner : public TransportUnicastTrait {
 public:
  // Takes a handshaken link with the peer's first sequence number and lease.
  virtual asio::awaitable<AddLinkResult> add_link(LinkUnicastWithOpenAck link, std::uint32_t peer_initial_sn,
                                                  std::chrono::milliseconds peer_lease) = 0;
};

}  // namespace qurel::transport
