// FakeRuntimeHandle: a RuntimeHandle for the routing layers' tests, with hooks and probes in
// place of a runtime: the id, role, configuration, locators and start conditions the test
// gives; a real task controller (tasks spawned through it run on the pools, and
// task_controller().terminate_all() waits for them); connect_peer runs the test's hook (none:
// it fails) and records each call; get_transport_unicast looks the id up in the transports the
// test registered and counts the look-ups.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/config/config.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace qurel::task {
class TaskController;
}  // namespace qurel::task

namespace qurel::net::testing {

struct FakeRuntimeOptions {
  protocol::QurelIdProto qid = protocol::QurelIdProto::rand();
  protocol::WhatAmI whatami = protocol::WhatAmI::Router;
  // Its id and mode are replaced by the two above.
  config::Config config;
  std::vector<protocol::Locator> locators;
  // Shared with the test; may be null when nothing reports to it.
  std::shared_ptr<net_protocol::StartConditions> start_conditions;
};

class FakeRuntimeHandle : public routing::RuntimeHandle {
 public:
  // Answers connect_peer: true when connected. Runs on the calling task's thread.
  using ConnectHook = std::function<bool(const protocol::QurelIdProto&, const std::vector<protocol::Locator>&)>;

  explicit FakeRuntimeHandle(FakeRuntimeOptions options);
  ~FakeRuntimeHandle() override;

  protocol::QurelIdProto qid() const override { return options_.qid; }
  protocol::WhatAmI whatami() const override { return options_.whatami; }
  config::ExpandedConfig config() const override;
  std::vector<protocol::Locator> get_locators() const override { return *locators_.lock(); }
  task::TaskController& task_controller() override { return *tasks_; }
  std::shared_ptr<net_protocol::StartConditions> start_conditions() const override { return options_.start_conditions; }
  asio::awaitable<bool> connect_peer(protocol::QurelIdProto qid, std::vector<protocol::Locator> locators) override;
  asio::awaitable<std::optional<transport::TransportUnicast>> get_transport_unicast(
      protocol::QurelIdProto qid) override;

  void set_locators(std::vector<protocol::Locator> locators) { *locators_.lock() = std::move(locators); }
  void on_connect_peer(ConnectHook hook) { *connect_hook_.lock() = std::move(hook); }
  // What get_transport_unicast finds for `qid` (a closed transport counts as none).
  void add_transport(const protocol::QurelIdProto& qid, transport::TransportUnicast transport);

  // Probes: the connect_peer calls in order, and the number of transport look-ups.
  std::vector<std::pair<protocol::QurelIdProto, std::vector<protocol::Locator>>> connect_calls() const {
    return *connect_calls_.lock();
  }
  std::size_t transport_lookups() const { return *transport_lookups_.lock(); }

 private:
  // Constant after construction.
  const FakeRuntimeOptions options_;
  const std::unique_ptr<task::TaskController> tasks_;
  // Set by the test, read by tasks.
  mutable sync::Mutex<std::vector<protocol::Locator>> locators_;
  sync::Mutex<ConnectHook> connect_hook_;
  sync::Mutex<std::map<protocol::QurelIdProto, transport::TransportUnicast>> transports_;
  mutable sync::Mutex<std::vector<std::pair<protocol::QurelIdProto, std::vector<protocol::Locator>>>> connect_calls_;
  mutable sync::Mutex<std::size_t> transport_lookups_;
};

}  // namespace qurel::net::testing
