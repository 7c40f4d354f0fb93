// TransportUnicastTrait: the operations of a live unicast transport, implemented by the
// universal and the low-latency transport. The manager's table owns each transport through
// a shared pointer to this interface; everybody else holds a TransportUnicast.
// TransportStatus sits behind the transport's asynchronous mutex, which also serialises
// add_link: add_link hands its guard back, still locked, until the new link is started.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/async_mutex.hpp>
#include <qurel/transport/transport_auth_id.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/unicast/link.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qurel::transport {

class TransportPeerEventHandler;

enum class TransportStatus : std::uint8_t { Init = 0, Synced = 1, Closed = 2 };

using TransportStatusMutex = sync::AsyncMutex<TransportStatus>;
using TransportStatusGuard = TransportStatusMutex::Guard;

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

// Fields a transport adds to its handle's debug record, in order.
using DebugFields = std::vector<std::pair<std::string, std::string>>;

class TransportUnicastTrait {
 public:
  virtual ~TransportUnicastTrait() = default;

  virtual void set_callback(std::shared_ptr<TransportPeerEventHandler> callback) = 0;
  // The status, locked.
  virtual asio::awaitable<TransportStatusGuard> get_status() = 0;
  virtual protocol::QurelIdProto get_qid() const = 0;
  virtual protocol::WhatAmI get_whatami() const = 0;
  virtual std::shared_ptr<TransportPeerEventHandler> get_callback() const = 0;
  // One descriptor per link, in the transport's order.
  virtual std::vector<links::Link> get_links() const = 0;
  virtual TransportAuthId get_auth_ids() const = 0;
  virtual bool is_shm() const = 0;
  virtual bool is_qos() const = 0;
  virtual std::optional<protocol::RegionName> region_name() const = 0;
  virtual std::optional<protocol::Bound> get_bound() const = 0;
  virtual const TransportConfigUnicast& get_config() const = 0;
  // Takes a handshaken link with the peer's first sequence number and lease.
  virtual asio::awaitable<AddLinkResult> add_link(LinkUnicastWithOpenAck link, std::uint32_t peer_initial_sn,
                                                  std::chrono::milliseconds peer_lease) = 0;
  // Queues or writes `msg`: true when it was taken, false when dropped.
  virtual QResult<bool> schedule(message::NetworkMessage& msg) = 0;
  virtual asio::awaitable<QResult<void>> close(std::uint8_t reason) = 0;
  virtual void add_debug_fields(DebugFields& fields) const = 0;
};

}  // namespace qurel::transport
