// RuntimeHandle: the routing layers' view of the node runtime that owns them. The runtime
// implements it; the tables keep a weak handle (set by Gateway::init_hats) and give the
// strategies a shared one in init and update_from_config. What the link-state graphs, the
// gossip and the strategies call, and nothing more.
// Thread safety: every operation may be called from any thread; none waits on a lock held
// across a wait, so the strategies call the synchronous ones under the tables' lock.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace qurel::config {
class ExpandedConfig;
}  // namespace qurel::config
namespace qurel::task {
class TaskController;
}  // namespace qurel::task
namespace qurel::net_protocol {
class StartConditions;
}  // namespace qurel::net_protocol

namespace qurel::net::routing {

class RuntimeHandle {
 public:
  virtual ~RuntimeHandle() = default;

  virtual protocol::QurelIdProto qid() const = 0;
  virtual protocol::WhatAmI whatami() const = 0;
  // A copy of the node's configuration, taken under its lock (never held across a wait).
  virtual config::ExpandedConfig config() const = 0;
  // The locators this node is reachable at now.
  virtual std::vector<protocol::Locator> get_locators() const = 0;
  // The controller that tracks the runtime's tasks; close waits for them. Lives as long as
  // the runtime.
  virtual task::TaskController& task_controller() = 0;
  // The start-up gate the connectors and the peer strategy report to.
  virtual std::shared_ptr<net_protocol::StartConditions> start_conditions() const = 0;
  // Opens a unicast transport to the node `qid` at one of `locators`, unless one exists.
  // True when connected. Failures are logged inside, never thrown. Cancellation: terminal for
  // the attempt.
  virtual asio::awaitable<bool> connect_peer(protocol::QurelIdProto qid, std::vector<protocol::Locator> locators) = 0;
  // The open unicast transport to `qid`, if there is one.
  virtual asio::awaitable<std::optional<transport::TransportUnicast>> get_transport_unicast(
      protocol::QurelIdProto qid) = 0;
};

}  // namespace qurel::net::routing
