// Multicast transports becoming routing faces, with real group traffic: run only inside a
// network namespace of its own that has nothing but the loopback interface (run_in_netns.sh).
#include <qurel/links/net.hpp>
#include <qurel/net/runtime/region.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace qurel::net::runtime::test {
namespace {

bool only_loopback() {
  const auto interfaces = links::net::read_interfaces();
  return interfaces && interfaces->size() == 1 && interfaces->front().name == "lo";
}

// The faces of `region`'s multicast groups and of the peers seen on them.
struct GroupFaces {
  std::vector<std::shared_ptr<routing::FaceState>> groups;
  std::vector<std::shared_ptr<routing::FaceState>> peers;
};

GroupFaces group_faces(const Runtime& rt, const Region& region) {
  auto tables = rt.state()->gateway().tables()->tables.read();
  const routing::HatTablesData* data = tables->data.hats.get(region);
  if (data == nullptr) return {};
  return {data->group_faces, data->group_peer_faces};
}

class MulticastRuntime : public RuntimeTest {
 protected:
  void SetUp() override {
    if (!only_loopback()) GTEST_SKIP() << "needs a network namespace with only the loopback interface";
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    group_ = protocol::EndPoint::from_str(fmt::format("udp/224.0.0.224:{}", probe.local_endpoint().port())).value();
  }

  QResult<transport::TransportMulticast> join(const Runtime& rt) {
    return block_on_net(rt.state()->manager().open_transport_multicast(*group_));
  }

  std::optional<protocol::EndPoint> group_;
};

TEST_F(MulticastRuntime, AGroupFaceIsNodeOneAndNorthInItsRegion) {
  const Runtime router = runtime("{mode: 'router'}");
  const Runtime peer = runtime("{mode: 'peer'}");
  ASSERT_TRUE(join(router).has_value());
  ASSERT_TRUE(join(peer).has_value());
  const protocol::QurelIdProto one = protocol::QurelIdProto::from_str("1").value();
  for (const auto& [rt, region] : {std::pair{router, Region::south(0, protocol::WhatAmI::Peer)},
                                   std::pair{peer, Region::north()}}) {
    const GroupFaces faces = group_faces(rt, region);
    ASSERT_EQ(faces.groups.size(), 1u);
    EXPECT_EQ(faces.groups[0]->qid, one);
    EXPECT_EQ(faces.groups[0]->bound, Bound::North);
    EXPECT_EQ(faces.groups[0]->region, region);
  }
  // Each learns the other on the group: the router's peer face sits below it, the peer's
  // face of the router above.
  ASSERT_TRUE(eventually([&] { return group_faces(router, Region::south(0, protocol::WhatAmI::Peer)).peers.size() == 1; }));
  ASSERT_TRUE(eventually([&] { return group_faces(peer, Region::north()).peers.size() == 1; }));
  EXPECT_EQ(group_faces(router, Region::south(0, protocol::WhatAmI::Peer)).peers[0]->qid, peer->qid());
  EXPECT_EQ(group_faces(peer, Region::north()).peers[0]->bound, Bound::South);
}

TEST_F(MulticastRuntime, ARouterWithoutAPeerRegionRefusesAGroup) {
  config::Config c = test_config("{mode: 'router'}");
  c.gateway.south = std::vector<config::GatewayExplicitSouthConf>{};
  const Runtime router = build(c).value();
  runtimes_.push_back(router);
  const QResult<transport::TransportMulticast> refused = join(router);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kMulticastUnsupported);
  const Runtime client = runtime("{mode: 'client'}");
  const QResult<transport::TransportMulticast> at_client = join(client);
  ASSERT_FALSE(at_client.has_value());
  EXPECT_EQ(at_client.error().message(), kMulticastUnsupported);
}

TEST_F(MulticastRuntime, AClosedGroupTakesItsFaceAlong) {
  const Runtime peer = runtime("{mode: 'peer'}");
  ASSERT_TRUE(join(peer).has_value());
  ASSERT_EQ(group_faces(peer, Region::north()).groups.size(), 1u);
  // The manager's close ends the group transport, which tells its handler.
  block_on_net(peer.state()->manager().close());
  EXPECT_TRUE(eventually([&] { return group_faces(peer, Region::north()).groups.empty(); }));
}

}  // namespace
}  // namespace qurel::net::runtime::test
