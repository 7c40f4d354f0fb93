// TestNode: one node's routing for tests: a gateway built from configuration text (JSON5:
// mode, id, gateway/south, timeouts, ...) with FloodHat in every region unless told otherwise,
// its strategies initialised, and a delivery thread of its own on which messages posted to it
// run (the in-process links deliver there, never on the sender's thread, since a strategy may
// send while it holds its node's write lock). settle() waits until no delivery is pending on
// any node. The destructor stops the thread and closes the tables.
// Thread safety: post() and settle() from any thread; the rest from the test's thread.
#pragma once

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/result/result.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qurel::net_protocol {
class StartConditions;
}  // namespace qurel::net_protocol

namespace qurel::net::testing {

struct TestNodeOptions {
  // Makes each region's strategy; FloodHat (mode by kind, knobs below) when unset.
  routing::HatFactory hat_factory;
  // The knobs of the FloodHat of each region (none when unset).
  std::function<FloodKnobs(routing::HatKind, const Region&)> knobs;
  // Makes the interceptor factories (from the configuration when unset).
  routing::TablesData::MakeInterceptors make_interceptors;
  // Skips Gateway::init_hats (tests of init itself).
  bool skip_init = false;
  // The start conditions the fake runtime reports (none when null).
  std::shared_ptr<net_protocol::StartConditions> start_conditions;
};

class TestNode {
 public:
  using Options = TestNodeOptions;

  // A session face and what it sent toward its session.
  struct Session {
    std::shared_ptr<routing::Face> face;
    std::shared_ptr<RecordingEPrimitives> primitives;
  };

  // Errors: the configuration's, the gateway build's, the strategies' init.
  static QResult<std::unique_ptr<TestNode>> create(std::string_view config_json5, Options options = {});
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  routing::Gateway& gateway() { return gateway_; }
  const std::shared_ptr<routing::TablesLock>& tables() const { return gateway_.tables(); }
  const protocol::QurelIdProto& qid() const { return qid_; }
  protocol::WhatAmI mode() const { return mode_; }
  const std::shared_ptr<routing::RuntimeHandle>& runtime() const { return runtime_; }

  // A new session face over new recording primitives.
  Session session();

  // Runs `fn` on this node's delivery thread, later.
  void post(std::function<void()> fn);
  std::thread::id delivery_thread_id() const;

  // Waits until no delivery is pending on any node (what a delivery posts counts too).
  static void settle();

  class Delivery;

 private:
  TestNode(routing::Gateway gateway, protocol::QurelIdProto qid, protocol::WhatAmI mode,
           std::shared_ptr<routing::RuntimeHandle> runtime);

  routing::Gateway gateway_;
  const protocol::QurelIdProto qid_;
  const protocol::WhatAmI mode_;
  std::shared_ptr<routing::RuntimeHandle> runtime_;
  std::unique_ptr<Delivery> delivery_;
};

// The FloodHat factory of TestNode: FloodHat(region, mode of `kind`, knobs(kind, region)).
routing::HatFactory flood_hat_factory(std::function<FloodHat::Knobs(routing::HatKind, const Region&)> knobs = {});

}  // namespace qurel::net::testing
