// Helpers shared by the routing core's tests.
#pragma once

#include <qurel/config/config.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/request.hpp>
#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/mock_hat.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

namespace qurel::net::routing::test {

inline config::ExpandedConfig expanded_config(std::string_view json5) {
  auto config = config::Config::from_json5(json5);
  if (!config) {
    ADD_FAILURE() << config.error();
    return config::Config{}.expanded();
  }
  return std::move(*config).expanded();
}

inline const protocol::Region kNorth = protocol::Region::north();
inline const protocol::Region kLocal = protocol::Region::local();
inline const protocol::Region kSouthPeer = protocol::Region::south(0, protocol::WhatAmI::Peer);
inline const protocol::Region kSouthClient = protocol::Region::south(0, protocol::WhatAmI::Client);
// The regions of a router without gateway section, in map order.
inline const std::vector<protocol::Region> kRouterRegions = {kNorth, kLocal, kSouthPeer, kSouthClient};

inline protocol::QurelIdProto qid(std::string_view text) { return protocol::QurelIdProto::from_str(text).value(); }

// The messages a session sends (qurel/net/testing/messages.hpp).
using testing::declare;
using testing::declare_of;
using testing::interest_of;
using testing::key;
using testing::request_of;

// The QoS of the requests the routing core's tests send: Data priority with blocking
// congestion control (a transport may drop what does not block).
inline constexpr message::QoSType kQueryQos(protocol::Priority::Data, protocol::CongestionControl::Block, false);

// A test node of `config` (a failure is reported and gives null).
inline std::unique_ptr<testing::TestNode> make_node(std::string_view config = "{id: 'a1b2c3d4e5f6'}",
                                                    testing::TestNode::Options options = {}) {
  auto node = testing::TestNode::create(config, std::move(options));
  EXPECT_TRUE(node) << node.error();
  return node ? std::move(*node) : nullptr;
}

// A hat factory of NiceMock<MockHat>s that remembers each by region (owned by the tables) and
// the kinds it was asked for, in order.
struct MockHats {
  std::map<std::size_t, testing::MockHat*> by_slot;
  std::vector<std::pair<HatKind, protocol::Region>> asked;

  HatFactory factory() {
    return [this](HatKind kind, const protocol::Region& region) -> std::unique_ptr<hat::HatTrait> {
      asked.emplace_back(kind, region);
      const protocol::WhatAmI mode = kind == HatKind::Router ? protocol::WhatAmI::Router
                                     : kind == HatKind::Peer ? protocol::WhatAmI::Peer
                                                             : protocol::WhatAmI::Client;
      auto hat = testing::make_nice_mock_hat(region, mode);
      by_slot[region_slot(region)] = hat.get();
      return hat;
    };
  }
  testing::MockHat& at(const protocol::Region& region) { return *by_slot.at(region_slot(region)); }

  // A gateway of `config` (which must outlive the call) with these mocks as its strategies.
  QResult<Gateway> build(const config::ExpandedConfig& config) {
    GatewayBuilder builder(config);
    builder.hat_factory(factory());
    return builder.build();
  }
};

// A gateway of `config` whose strategies are mocks (reached through hat(region)), and session
// faces on it that record what they are sent unless given other primitives.
class MockedGateway : public ::testing::Test {
 protected:
  explicit MockedGateway(std::string_view config = "{mode: 'router', id: 'a1'}") : config_(expanded_config(config)) {}

  void SetUp() override {
    auto built = hats_.build(config_);
    ASSERT_TRUE(built) << built.error();
    gateway_.emplace(std::move(*built));
    ASSERT_TRUE(gateway_->init_hats(nullptr));
  }
  void TearDown() override {
    sessions_.clear();
    if (gateway_) gateway_->tables()->close();
  }

  std::shared_ptr<Face> session(std::shared_ptr<primitives::EPrimitives> primitives =
                                    std::make_shared<testing::RecordingEPrimitives>()) {
    return sessions_.emplace_back(gateway_->new_session(std::move(primitives)));
  }
  static testing::RecordingEPrimitives& recorder(const Face& face) {
    return dynamic_cast<testing::RecordingEPrimitives&>(*face.state->primitives);
  }
  testing::MockHat& hat(const protocol::Region& region) { return hats_.at(region); }
  TablesLock& lock() { return *gateway_->tables(); }

  MockHats hats_;
  config::ExpandedConfig config_;
  std::optional<Gateway> gateway_;
  std::vector<std::shared_ptr<Face>> sessions_;
};

// A face of a transport to the node `qid` of `role` in `region`, with its recorded primitives;
// the transport is closed when it goes.
struct TransportFace {
  TransportFace() = default;
  TransportFace(TransportFace&&) = default;
  TransportFace& operator=(TransportFace&&) = delete;
  ~TransportFace() { close(); }

  void close() {
    if (transport) transport->close_now(0);
    transport.reset();
    face.reset();
  }

  std::shared_ptr<testing::FakeTransportUnicast> transport;
  std::shared_ptr<testing::RecordingEPrimitives> primitives = std::make_shared<testing::RecordingEPrimitives>();
  std::optional<Face> face;
};

inline TransportFace transport_face(Gateway& gateway, std::string_view qid, protocol::WhatAmI role,
                                    const protocol::Region& region) {
  TransportFace out;
  testing::FakeTransportOptions options;
  options.qid = protocol::QurelIdProto::from_str(qid).value();
  options.whatami = role;
  out.transport = testing::FakeTransportUnicast::open(std::move(options));
  auto face = gateway.new_transport_unicast(out.transport->handle(), region,
                                            region.is_north() ? protocol::Bound::North : protocol::Bound::South,
                                            out.primitives, make_ingress_slot());
  EXPECT_TRUE(face) << face.error();
  if (face) out.face.emplace(std::move(*face));
  return out;
}

}  // namespace qurel::net::routing::test
