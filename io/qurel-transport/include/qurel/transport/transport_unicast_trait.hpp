// TransportUnicastTrait: the operations of a live unicast transport that the layers above
// use, implemented by the universal and the low-latency transport (and by test doubles of
// the layers above). Everybody outside the transport manager holds a TransportUnicast, the
// weak handle over it. How a transport takes its links is the manager's business and not
// part of this interface.
// TransportStatus sits behind the transport's asynchronous mutex, which also serialises the
// joining of links: get_status() waits while a link is being added.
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

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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
  // Queues or writes `msg`: true when it was taken, false when dropped.
  virtual QResult<bool> schedule(message::NetworkMessage& msg) = 0;
  virtual asio::awaitable<QResult<void>> close(std::uint8_t reason) = 0;
  virtual void add_debug_fields(DebugFields& fields) const = 0;
};

}  // namespace qurel::transport
