// Faces of unicast transports, multicast groups and multicast peers, and the in-process link
// that joins two test nodes through transport faces.
#include "routing_test_support.hpp"

#include <qurel/message/network_message.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/net/testing/recording_primitives.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_unicast.hpp>
#include <qurel/transport_test/fake_group_link.hpp>
#include <qurel/transport_test/group_transports.hpp>
#include <qurel/transport_test/messages.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qurel::net::routing {
namespace {

using protocol::Bound;
using protocol::Region;
using protocol::WhatAmI;
using testing::FakeTransportUnicast;
using testing::RecordingEPrimitives;
using testing::TestNode;

using test::make_node;

// A live fake transport to the node `qid`, of role `whatami`.
std::shared_ptr<FakeTransportUnicast> fake_to(std::string_view qid, WhatAmI whatami = WhatAmI::Peer) {
  testing::FakeTransportOptions options;
  options.qid = protocol::QurelIdProto::from_str(qid).value();
  options.whatami = whatami;
  return FakeTransportUnicast::open(std::move(options));
}

testing::LinkSide side(const Region& region, Bound bound) {
  testing::LinkSide side;
  side.region = region;
  side.bound = bound;
  return side;
}

// The FloodHat of `region`, read under the tables read lock.
testing::FloodHat::Records records_of(TestNode& node, const Region& region) {
  auto tables = node.tables()->tables.read();
  return dynamic_cast<testing::FloodHat&>(*tables->hats[region]).records();
}

message::Push push_of(std::uint8_t fill) {
  return std::get<message::Push>(transport_test::push(8, protocol::Reliability::Reliable, message::QoSType::default_qos(), fill).body);
}

TEST(TransportFaces, AClosedTransportCreatesNothing) {
  auto node = make_node("{mode: 'router'}");
  Gateway& gateway = node->gateway();
  auto closed = fake_to("b1");
  transport::TransportUnicast handle = closed->handle();
  closed->close_now(0);
  closed.reset();
  for (const transport::TransportUnicast& transport : {transport::TransportUnicast(), handle}) {
    auto unicast = gateway.new_transport_unicast(transport, Region::north(), Bound::North,
                                                 std::make_shared<RecordingEPrimitives>(), make_ingress_slot());
    ASSERT_FALSE(unicast);
    EXPECT_EQ(unicast.error().message(), "Transport unicast closed");
  }
  auto group = gateway.new_transport_multicast(transport::TransportMulticast(), Region::north(),
                                               std::make_shared<RecordingEPrimitives>());
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().message(), "Transport multicast closed");
  auto tables = node->tables()->tables.read();
  EXPECT_TRUE(tables->data.faces.empty());
  EXPECT_EQ(tables->data.face_counter, 0u);
  EXPECT_TRUE(tables->data.hats[Region::north()].group_faces.empty());
  EXPECT_EQ(tables->data.routes_version, 0u);
}

TEST(TransportFaces, TakeThePeersIdentityFromTheTransportAndEnterTheFacesMap) {
  auto node = make_node("{mode: 'router', id: 'a1'}");
  const auto peer = protocol::QurelIdProto::from_str("b2c3").value();
  auto transport = fake_to("b2c3", WhatAmI::Router);
  const Region south = Region::south(0, WhatAmI::Peer);
  const IngressSlot ingress = make_ingress_slot();
  auto face = node->gateway().new_transport_unicast(transport->handle(), south, Bound::South,
                                                    std::make_shared<RecordingEPrimitives>(), ingress);
  ASSERT_TRUE(face) << face.error();
  const FaceState& state = *face->state;
  EXPECT_EQ(state.qid, peer);
  EXPECT_EQ(state.whatami, WhatAmI::Router);
  EXPECT_EQ(state.region, south);
  EXPECT_EQ(state.bound, Bound::South);
  EXPECT_FALSE(state.is_local);
  EXPECT_EQ(state.in_interceptors, ingress);
  EXPECT_EQ(state.mcast_group, nullptr);
  EXPECT_EQ(fmt::format("{}", state), fmt::format("{}/b2c3:{}", south, state.id));
  {
    auto tables = node->tables()->tables.read();
    EXPECT_EQ(tables->data.faces.at(state.id), face->state);
    EXPECT_EQ(state.hats.size(), tables->hats.size());
  }
  // Only the strategy of the face's region hears of it.
  EXPECT_EQ(records_of(*node, south).new_transport_unicast_faces, std::vector<FaceId>{state.id});
  EXPECT_TRUE(records_of(*node, Region::north()).new_transport_unicast_faces.empty());
  transport->close_now(0);
}

// Declarations toward two session faces (ids 0 and 1) that the North strategy emits while the
// transport face is created, as (destination face id, interest id), in emission order.
const std::vector<std::pair<FaceId, message::InterestId>> kEmitted = {{0, 11}, {1, 12}, {0, 13}};

TestNode::Options emitting(std::optional<std::string> failure = std::nullopt) {
  TestNode::Options options;
  options.knobs = [failure](HatKind, const Region& region) {
    testing::FloodKnobs knobs;
    if (region == Region::north()) {
      knobs.emit_from_new_transport_unicast_face = kEmitted;
      knobs.fail_new_transport_unicast_face = failure;
    }
    return knobs;
  };
  return options;
}

TEST(TransportFaces, SendWhatTheStrategyEmitsInOrderOnceBothLocksAreReleased) {
  auto node = make_node("{mode: 'router'}", emitting());
  std::mutex mutex;
  std::vector<std::pair<FaceId, message::InterestId>> delivered;
  bool locks_were_free = true;
  std::vector<TestNode::Session> sessions = {node->session(), node->session()};
  for (const TestNode::Session& session : sessions) {
    session.primitives->set_on_send([&, id = session.face->state->id](const RecordingEPrimitives::Sent& sent) {
      // Both routing locks must be free here; a write lock taken now must not deadlock.
      const bool free = node->tables()->ctrl_lock.try_lock().has_value() && node->tables()->tables.try_read().has_value();
      if (free) auto tables = node->tables()->tables.write();
      std::lock_guard lock(mutex);
      locks_were_free = locks_were_free && free;
      delivered.emplace_back(id, std::get<RoutingContext<message::Declare>>(sent).msg.interest_id.value());
    });
  }
  auto transport = fake_to("b2");
  auto face = node->gateway().new_transport_unicast(transport->handle(), Region::north(), Bound::North,
                                                    std::make_shared<RecordingEPrimitives>(), make_ingress_slot());
  ASSERT_TRUE(face) << face.error();
  EXPECT_EQ(delivered, kEmitted);
  EXPECT_TRUE(locks_were_free);
  transport->close_now(0);
}

TEST(TransportFaces, AStrategyFailureSendsNothingAndLeavesNoFace) {
  auto node = make_node("{mode: 'router'}", emitting("no room for this face"));
  std::vector<TestNode::Session> sessions = {node->session(), node->session()};
  auto transport = fake_to("b2");
  auto face = node->gateway().new_transport_unicast(transport->handle(), Region::north(), Bound::North,
                                                    std::make_shared<RecordingEPrimitives>(), make_ingress_slot());
  ASSERT_FALSE(face);
  EXPECT_EQ(face.error().message(), "no room for this face");
  for (const TestNode::Session& session : sessions) EXPECT_EQ(session.primitives->size(), 0u);
  const FaceId failed = 2;
  {
    auto tables = node->tables()->tables.read();
    EXPECT_FALSE(tables->data.faces.contains(failed));
    EXPECT_EQ(tables->data.faces.size(), 2u);
  }
  const auto records = records_of(*node, Region::north());
  EXPECT_EQ(records.new_transport_unicast_faces, std::vector<FaceId>{failed});
  EXPECT_EQ(records.closed_faces, std::vector<FaceId>{failed});
  transport->close_now(0);
}

// Outgoing primitives of a group face: pushes go to the face's multicast group.
class GroupEPrimitives : public RecordingEPrimitives {
 public:
  std::weak_ptr<const transport::TransportMulticast> group;

  bool send_push(message::Push& msg, protocol::Reliability reliability) override {
    RecordingEPrimitives::send_push(msg, reliability);
    auto to = group.lock();
    if (!to) return false;
    message::NetworkMessage wrapped(msg, reliability);
    return to->schedule(wrapped).value_or(false);
  }
};

TEST(MulticastFaces, AGroupFaceAndItsPeersLiveInTheirRegionsListsOnly) {
  auto node = make_node("{mode: 'peer'}");
  transport_test::GroupTransports groups;
  auto link = std::make_shared<transport_test::FakeGroupLink>(transport_test::GroupTransports::kSrc,
                                                              transport_test::GroupTransports::kGroup);
  auto running = groups.running(link, {message::PrioritySn{0, 0}});
  ASSERT_TRUE(running) << running.error();
  const transport::TransportMulticast group(*running);
  ASSERT_TRUE(link->wait_written(1));  // the first Join
  const std::size_t joins = link->written().size();

  auto to_group = std::make_shared<GroupEPrimitives>();
  std::uint64_t version_before = 0;
  std::uint64_t routes_before = 0;
  {
    auto tables = node->tables()->tables.read();
    version_before = tables->data.hats[Region::north()].version;
    routes_before = tables->data.routes_version;
  }
  auto face = node->gateway().new_transport_multicast(group, Region::north(), to_group);
  ASSERT_TRUE(face) << face.error();
  const FaceState& state = *face->state;
  EXPECT_EQ(fmt::format("{}", state.qid), "1");
  EXPECT_EQ(state.bound, Bound::North);
  EXPECT_EQ(state.region, Region::north());
  ASSERT_NE(state.mcast_group, nullptr);
  EXPECT_EQ(*state.mcast_group, group);

  const auto peer_qid = protocol::QurelIdProto::from_str("c3").value();
  const IngressSlot ingress = make_ingress_slot();
  const Face peer = node->gateway().new_peer_multicast(peer_qid, WhatAmI::Peer, Region::north(), Bound::North, group,
                                                       std::make_shared<RecordingEPrimitives>(), ingress);
  EXPECT_EQ(peer.state->qid, peer_qid);
  EXPECT_EQ(peer.state->whatami, WhatAmI::Peer);
  ASSERT_NE(peer.state->mcast_group, nullptr);
  EXPECT_EQ(*peer.state->mcast_group, group);
  EXPECT_EQ(peer.state->in_interceptors, ingress);
  {
    auto tables = node->tables()->tables.read();
    const HatTablesData& north = tables->data.hats[Region::north()];
    EXPECT_TRUE(tables->data.faces.empty());
    EXPECT_EQ(north.group_faces, std::vector<std::shared_ptr<FaceState>>{face->state});
    EXPECT_EQ(north.group_peer_faces, std::vector<std::shared_ptr<FaceState>>{peer.state});
    // Each new face made the region recompute every route.
    EXPECT_EQ(north.version, version_before + 2);
    EXPECT_EQ(tables->data.routes_version, routes_before + 2);
  }

  // What the group face sends leaves on the group link.
  to_group->group = state.mcast_group;
  message::Push sent = push_of(0xC7);
  ASSERT_TRUE(state.primitives->send_push(sent, protocol::Reliability::Reliable));
  ASSERT_TRUE(link->wait_written(joins + 1));
  bool found = false;
  for (const auto& datagram : link->written()) {
    for (const auto& msg : transport_test::decode_datagram(datagram).value_or(std::vector<message::TransportMessage>{})) {
      const auto* frame = std::get_if<message::Frame>(&msg.body);
      if (frame == nullptr) continue;
      for (const auto& inner : frame->payload) {
        const auto* push = std::get_if<message::Push>(&inner.body);
        found = found || (push != nullptr && *push == sent);
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(InProcessLinks, CreateFacesWithTheGivenRegionsAndDeliverOnTheReceiversThread) {
  struct Case {
    testing::LinkSide a;
    testing::LinkSide b;
  };
  const std::vector<Case> cases = {
      {side(Region::north(), Bound::North), side(Region::north(), Bound::North)},
      {side(Region::south(0, WhatAmI::Client), Bound::South), side(Region::north(), Bound::North)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.a.region, c.b.region));
    auto a = make_node("{mode: 'router', id: 'a1'}");
    auto b = make_node("{mode: 'client', id: 'b2'}");
    auto probe = std::make_shared<testing::RecordingPrimitives>();
    testing::LinkOptions options{c.a, c.b};
    options.b.ingress = probe;
    auto linked = testing::link(*a, *b, options);
    ASSERT_TRUE(linked) << linked.error();
    const FaceState& on_a = *(*linked)->face_a().state;
    const FaceState& on_b = *(*linked)->face_b().state;
    EXPECT_EQ(on_a.region, c.a.region);
    EXPECT_EQ(on_a.bound, c.a.bound);
    EXPECT_EQ(on_a.qid, b->qid());
    EXPECT_EQ(on_a.whatami, WhatAmI::Client);
    EXPECT_EQ(on_b.region, c.b.region);
    EXPECT_EQ(on_b.bound, c.b.bound);
    EXPECT_EQ(on_b.qid, a->qid());
    EXPECT_EQ(on_b.whatami, WhatAmI::Router);
    EXPECT_EQ(records_of(*a, c.a.region).new_transport_unicast_faces, std::vector<FaceId>{on_a.id});
    EXPECT_EQ(records_of(*b, c.b.region).new_transport_unicast_faces, std::vector<FaceId>{on_b.id});

    const message::Push sent = push_of(0x5B);
    // The outgoing primitives may consume what they are given.
    message::Push out = sent;
    ASSERT_TRUE(on_a.primitives->send_push(out, protocol::Reliability::Reliable));
    TestNode::settle();
    const auto received = probe->received();
    ASSERT_EQ(received.size(), 1u);
    const auto& [push, reliability] = std::get<std::pair<message::Push, protocol::Reliability>>(received[0]);
    EXPECT_EQ(push, sent);
    EXPECT_EQ(reliability, protocol::Reliability::Reliable);
    EXPECT_EQ(probe->threads(), std::vector<std::thread::id>{b->delivery_thread_id()});
    EXPECT_NE(b->delivery_thread_id(), std::this_thread::get_id());

    // Once the link is gone nothing more is sent.
    const std::shared_ptr<primitives::EPrimitives> to_b = on_a.primitives;
    linked->reset();
    out = sent;
    EXPECT_FALSE(to_b->send_push(out, protocol::Reliability::Reliable));
  }
}

}  // namespace
}  // namespace qurel::net::routing
