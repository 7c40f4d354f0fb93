// IRuntime: what the session layer and the admin space use of a node's runtime, as the
// runtime's state implements it. The session holds the state as a shared IRuntime.
// Operations that list transports or links block the calling thread while the transport
// manager gathers its tables (a blocking section on the "net" pool): never call them from a
// current-thread runtime, which they would stop the process on (get_locators' own blocking
// gathering of the listeners does the same). Sequences are materialised lists, in the order
// each operation states; a transport that closes while a list is made is left out.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <qurel/config/iconfig.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/net/runtime/info.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/timestamp.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/transport/transport_event_handler.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qurel::protocol {
class HLC;
}  // namespace qurel::protocol

namespace qurel::net::primitives {
class EPrimitives;
class Primitives;
}  // namespace qurel::net::primitives

namespace qurel::net::runtime {

class IRuntime {
 public:
  virtual ~IRuntime() = default;

  // The node's clock; null when timestamping is off.
  virtual std::shared_ptr<protocol::HLC> hlc() const = 0;
  virtual protocol::QurelIdProto qid() const = 0;
  virtual protocol::WhatAmI whatami() const = 0;
  // 1, 2, ... (wrapping at 2^32); distinct across threads.
  virtual std::uint32_t next_id() = 0;
  // True once closing has begun.
  virtual bool is_closed() const = 0;
  // A fresh timestamp of the clock; none without one.
  virtual std::optional<protocol::Timestamp> new_timestamp() = 0;
  // The locators this node listens on now (a copy).
  virtual std::vector<protocol::Locator> get_locators() const = 0;
  // The qids of the unicast peers of role `role`, in the manager's order.
  virtual std::vector<protocol::QurelIdProto> get_qids(protocol::WhatAmI role) const = 0;
  // `handler` is told of every later unicast and multicast transport, after the handlers
  // added before it.
  virtual void new_handler(std::shared_ptr<transport::TransportEventHandler> handler) = 0;
  virtual ShmProviderStatus get_shm_provider() const = 0;
  // Every unicast peer, then every peer of every multicast transport.
  virtual std::vector<info::Transport> get_transports() const = 0;
  // The same, through the manager's blocking listings.
  virtual std::vector<info::Transport> get_transports_blocking() const = 0;
  // Every link (unicast peers' first), or those of the first peer the record names.
  virtual std::vector<info::Link> get_links(const std::optional<info::Transport>& transport) const = 0;
  // The routing face of a session sending toward it through `session`: its id and what the
  // session sends through (under the namespace, when one is configured).
  virtual std::pair<std::size_t, std::shared_ptr<primitives::Primitives>> new_primitives(
      std::shared_ptr<primitives::EPrimitives> session) = 0;
  // Whether subscribers (queryables) matching `key_expr` exist for `destination`, leaving
  // out those of the face `face_id` where the destination says so. An unknown face gives
  // false (logged "Unknown session face").
  virtual MatchingStatus matching_status_remote(keyexpr key_expr, Locality destination, MatchingStatusType kind,
                                                std::size_t face_id) const = 0;
  // A new handle on the live configuration.
  virtual config::GenericConfig get_config() const = 0;
};

}  // namespace qurel::net::runtime
