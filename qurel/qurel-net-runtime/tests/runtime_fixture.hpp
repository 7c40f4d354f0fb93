// Runtimes built in the test's process: from JSON5 text with multicast scouting and shared
// memory off, with the real strategies and, where a region needs the peer strategy (which the
// default factory does not make yet), the routing tests' flood strategy in its place.
// The fixture closes every runtime it built at the end. Sessions are recording primitives.
#pragma once

#include <qurel/config/config.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime_state.hpp"

namespace qurel::net::runtime::test {

using testing::declare;
using testing::key;
using transport_test::block_on_net;
using transport_test::eventually;

inline routing::HatFactory test_factory(testing::FloodKnobs knobs = {}) {
  return [knobs](routing::HatKind kind, const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
    switch (kind) {
      case routing::HatKind::Client: return std::make_unique<routing::hat::client::Hat>(region);
      case routing::HatKind::Broker: return std::make_unique<routing::hat::broker::Hat>(region);
      case routing::HatKind::Peer: return std::make_unique<testing::FloodHat>(region, protocol::WhatAmI::Peer, knobs);
      case routing::HatKind::Router: break;
    }
    return routing::hat::default_hat_factory()(kind, region);
  };
}

inline config::Config test_config(std::string_view json5) {
  config::Config c = config::Config::from_json5(json5).value();
  c.scouting.multicast.enabled = false;
  c.transport.shared_memory.enabled = false;
  return c;
}

inline QResult<Runtime> build(config::Config c, routing::HatFactory factory = test_factory()) {
  return block_on_net(RuntimeBuilder(std::move(c)).hat_factory(std::move(factory)).build());
}

// A session's face: what it sends through and what it receives.
struct Session {
  std::size_t id = 0;
  std::shared_ptr<primitives::Primitives> face;
  std::shared_ptr<testing::RecordingEPrimitives> received;
};

inline message::Push put(std::string_view expr) {
  auto push = std::get<message::Push>(
      transport_test::push(8, protocol::Reliability::Reliable, message::QoSType::default_qos(), 0x5A).body);
  push.wire_expr = key(expr);
  return push;
}

// The key expressions of the pushes a session received, in order.
inline std::vector<std::string> pushed_keys(const testing::RecordingEPrimitives& session) {
  std::vector<std::string> keys;
  for (const auto& sent : session.sent()) {
    if (const auto* p = std::get_if<std::pair<message::Push, protocol::Reliability>>(&sent)) {
      keys.emplace_back(p->first.wire_expr.suffix());
    }
  }
  return keys;
}

class RuntimeTest : public ::testing::Test {
 protected:
  ~RuntimeTest() override {
    for (const Runtime& r : runtimes_) block_on_net(close_inner(r));
  }

  // A runtime the fixture closes at the end.
  Runtime runtime(std::string_view json5, routing::HatFactory factory = test_factory()) {
    QResult<Runtime> built = build(test_config(json5), std::move(factory));
    EXPECT_TRUE(built.has_value()) << built.error();
    runtimes_.push_back(*built);
    return *built;
  }

  static Session session(const Runtime& rt) {
    Session s;
    s.received = std::make_shared<testing::RecordingEPrimitives>();
    auto [id, face] = rt->new_primitives(s.received);
    s.id = id;
    s.face = std::move(face);
    return s;
  }

  static protocol::EndPoint listen(const Runtime& rt) {
    return block_on_net(rt.state()->manager().add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value()))
        .value()
        .to_endpoint();
  }

  static QResult<transport::TransportUnicast> open(const Runtime& from, const protocol::EndPoint& to) {
    return block_on_net(from.state()->manager().open_transport_unicast(to));
  }

  std::vector<Runtime> runtimes_;
};

// The faces of a runtime's tables other than its sessions, as (region, bound).
inline std::vector<std::pair<Region, Bound>> transport_faces(const Runtime& rt) {
  auto tables = rt.state()->gateway().tables()->tables.read();
  std::vector<std::pair<Region, Bound>> out;
  for (const auto& [id, face] : tables->data.faces) {
    if (!face->is_local) out.emplace_back(face->region, face->bound);
  }
  return out;
}

}  // namespace qurel::net::runtime::test
