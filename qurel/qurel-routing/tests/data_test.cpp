// Data routing and the inter-region filter: destinations, scopes, the two-level route cache,
// timestamps, the copies made per destination, the caller's thread, and concurrent routing.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/internal/data.hpp>
#include <qurel/net/routing/internal/inter_region_filter.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/protocol/hlc.hpp>
#include <qurel/transport/transport_multicast.hpp>

#include "routing_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qurel::net::routing {
namespace {

using ::testing::_;
using ::testing::Return;
using message::Mapping;
using message::WireExpr;
using protocol::QurelIdProto;
using protocol::Reliability;
using protocol::WhatAmI;
using testing::MockHat;
using testing::RecordingEPrimitives;
using testing::TestNode;
using test::key;
using test::kLocal;
using test::kNorth;
using test::kRouterRegions;
using test::kSouthPeer;
using test::qid;


message::Push put_on(WireExpr wire, std::string_view payload = "v") {
  message::Put put;
  put.payload = buffers::QBuf::copy_of(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return message::Push(std::move(wire), message::QoSType::default_qos(), std::nullopt, message::NodeIdType{},
                       std::move(put));
}

std::vector<message::Push> pushes(const RecordingEPrimitives& primitives) {
  std::vector<message::Push> out;
  for (const auto& sent : primitives.sent()) {
    if (const auto* p = std::get_if<std::pair<message::Push, Reliability>>(&sent)) out.push_back(p->first);
  }
  return out;
}

void publish(Face& face, message::Push msg, bool consume = true) { face.send_push_consume(msg, Reliability::Reliable, consume); }

// ---- The inter-region filter, with mock strategies on a router of a given id.

TEST(InterRegionFilter, OnlyTheGreatestGatewayForwardsAcrossTheNorthBoundary) {
  // 201 is numerically the greater, but 102 the greater over the stored bytes (02 01 > 01 02).
  const QurelIdProto a = qid("201"), b = qid("102"), producer = qid("a5"), peer = qid("c7");
  using Ids = std::optional<std::vector<QurelIdProto>>;
  struct Case {
    const char* name;
    const char* node;
    InterRegionFilter filter;
    // Who is asked (the region's strategy, by gateways_of or gateways) and what it answers;
    // no region: nobody is asked.
    std::optional<Region> asked;
    bool by_gateways_of;
    Ids answer;
    bool passes;
    bool unknown_source;
  };
  const std::vector<Case> cases = {
      {"Local to South", "201", {kLocal, kSouthPeer, producer, peer, peer}, std::nullopt, false, Ids{{a, b}}, true, false},
      {"northward on the greater gateway", "102", {kSouthPeer, kNorth, producer, std::nullopt, peer}, kSouthPeer, false,
       Ids{{a, b}}, true, false},
      {"northward on the lesser gateway", "201", {kSouthPeer, kNorth, producer, std::nullopt, peer}, kSouthPeer, false,
       Ids{{a, b}}, false, false},
      {"produced by a gateway, on the greater one", "102", {kSouthPeer, kNorth, a, std::nullopt, peer}, kSouthPeer,
       false, Ids{{a, b}}, false, false},
      {"produced by a gateway, on the lesser one", "201", {kSouthPeer, kNorth, a, std::nullopt, peer}, kSouthPeer,
       false, Ids{{a, b}}, false, false},
      {"unknown producer", "201", {kSouthPeer, kNorth, std::nullopt, std::nullopt, peer}, kSouthPeer, false,
       Ids{{a, b}}, true, true},
      {"southward to a known destination", "201", {kNorth, kSouthPeer, producer, peer, peer}, kSouthPeer, true,
       Ids{{a, b}}, false, false},
      {"northward from a known forwarder", "201", {kSouthPeer, kNorth, producer, peer, std::nullopt}, kSouthPeer, true,
       Ids{{a}}, true, false},
      {"an empty list", "201", {kSouthPeer, kNorth, producer, std::nullopt, peer}, kSouthPeer, false, Ids(std::vector<QurelIdProto>{}), true,
       false},
      {"no list", "201", {kSouthPeer, kNorth, producer, std::nullopt, peer}, kSouthPeer, false, std::nullopt, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MockHats hats;
    const config::ExpandedConfig config = test::expanded_config(fmt::format("{{mode: 'router', id: '{}'}}", c.node));
    auto gateway = hats.build(config);
    ASSERT_TRUE(gateway) << gateway.error();
    for (const Region& region : kRouterRegions) {
      const bool asked = c.asked == region;
      EXPECT_CALL(hats.at(region), gateways_of).Times(asked && c.by_gateways_of ? 1 : 0).WillRepeatedly(Return(c.answer));
      EXPECT_CALL(hats.at(region), gateways).Times(asked && !c.by_gateways_of ? 1 : 0).WillRepeatedly(Return(c.answer));
    }
    log::CaptureSink sink;
    {
      auto tables = gateway->tables()->tables.read();
      EXPECT_EQ(c.filter.resolve(*tables), c.passes);
    }
    EXPECT_EQ(sink.contains("Unknown source QID"), c.unknown_source);
    gateway->tables()->close();
  }
}

// ---- Data over an in-process link.

TEST(DataOverLinks, APutReachesEachSubscribedSessionOfTheOtherNodeOnceAndNeverItsSource) {
  auto a = test::make_node("{mode: 'peer', id: 'a1'}");
  auto b = test::make_node("{mode: 'peer', id: 'b2'}");
  auto ab = testing::link(*a, *b);
  ASSERT_TRUE(ab) << ab.error();
  TestNode::Session publisher = a->session();
  TestNode::Session exact = b->session();
  TestNode::Session wild = b->session();
  TestNode::Session other = b->session();
  test::declare(*publisher.face, message::DeclareSubscriber{1, key("demo/a")});
  test::declare(*exact.face, message::DeclareSubscriber{1, key("demo/a")});
  test::declare(*wild.face, message::DeclareSubscriber{1, key("demo/*")});
  test::declare(*other.face, message::DeclareSubscriber{1, key("demo/b")});
  TestNode::settle();

  publish(*publisher.face, put_on(key("demo/a"), "payload"));
  TestNode::settle();
  for (auto* session : {&exact, &wild}) {
    const auto got = pushes(*session->primitives);
    ASSERT_EQ(got.size(), 1u);
    // Sessions get the full key.
    EXPECT_EQ(got[0].wire_expr, key("demo/a"));
    EXPECT_EQ(std::get<message::Put>(got[0].payload).payload.len(), 7u);
  }
  EXPECT_TRUE(pushes(*other.primitives).empty());
  EXPECT_TRUE(pushes(*publisher.primitives).empty());
  ab->reset();
}

// ---- One node with the test strategy.

class DataRouting : public ::testing::Test {
 protected:
  void SetUp() override { node_ = test::make_node("{mode: 'router', id: 'a1'}"); }
  void TearDown() override { log::set_filter(""); }

  TablesLock& lock() { return *node_->tables(); }
  TestNode::Session subscribed(std::string_view expr) {
    TestNode::Session s = node_->session();
    test::declare(*s.face, message::DeclareSubscriber{1, key(expr)});
    return s;
  }

  // A multicast group face in the North region, sending to `primitives`: a face that changes
  // routes through the routes version alone.
  void add_group_face(std::shared_ptr<RecordingEPrimitives> primitives) {
    auto ctrl = lock().ctrl_lock.lock();
    auto tables = lock().tables.write();
    HatFaces hats;
    tables->hats.for_each([&](const Region& region, std::unique_ptr<hat::HatTrait>& hat) {
      hats.insert(region, hat->new_face());
    });
    auto state = FaceStateBuilder(tables->data.face_counter++, qid("1"), kNorth, protocol::Bound::North,
                                  std::move(primitives), std::move(hats))
                     .mcast_group(std::make_shared<const transport::TransportMulticast>())
                     .build();
    tables->data.hats[kNorth].group_faces.push_back(state);
    tables->hats[kNorth]->disable_all_routes(tables->data);
  }

  // Runs `publisher(i)` on `threads` threads while a subscriber on `churned` comes and goes
  // (each time a write to the tables); returns once every publisher is done.
  void while_subscribers_churn(const char* churned, int threads, const std::function<void(int)>& publisher) {
    TestNode::Session churn = node_->session();
    std::atomic<bool> done{false};
    std::thread churner([&] {
      for (message::EntityId id = 1; !done.load(); ++id) {
        test::declare(*churn.face, message::DeclareSubscriber{id, key(churned)});
        test::declare(*churn.face, message::UndeclareSubscriber{id, WireExpr::empty()});
      }
    });
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) running.emplace_back(publisher, i);
    for (auto& t : running) t.join();
    done = true;
    churner.join();
  }

  std::unique_ptr<TestNode> node_;
};

TEST_F(DataRouting, ScopesResolveInTheFacesMappings) {
  TestNode::Session publisher = node_->session();
  TestNode::Session on_x = subscribed("x/y");
  TestNode::Session on_z = subscribed("z/y");
  // The publisher declared 3 as x and 4 as z; this node declared 3 toward it as z.
  test::declare(*publisher.face, message::DeclareKeyExpr{3, key("x")});
  test::declare(*publisher.face, message::DeclareKeyExpr{4, key("z")});
  std::shared_ptr<Resource> z = testing::register_resource(lock(), "z");
  {
    auto ctrl = lock().ctrl_lock.lock();
    auto tables = lock().tables.write();
    publisher.face->state->local_mappings.insert(3, z);
  }
  struct Case {
    const char* name;
    WireExpr wire;
    std::size_t to_x;
    std::size_t to_z;
    std::optional<std::string> error;
  };
  const std::string face_text = publisher.face->state->to_string();
  const std::vector<Case> cases = {
      {"unknown scope", WireExpr(9, "/y", Mapping::Sender), 0, 0, face_text + " Route data with unknown scope 9!"},
      {"scope 0 from the root", key("x/y"), 1, 0, std::nullopt},
      {"the publisher's id", WireExpr(3, "/y", Mapping::Sender), 1, 0, std::nullopt},
      {"this node's id", WireExpr(3, "/y", Mapping::Receiver), 0, 1, std::nullopt},
      {"the publisher's other id", WireExpr(4, "/y", Mapping::Sender), 0, 1, std::nullopt},
      {"the publisher's first id again", WireExpr(3, "/y", Mapping::Sender), 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t x_before = pushes(*on_x.primitives).size(), z_before = pushes(*on_z.primitives).size();
    log::CaptureSink sink;
    publish(*publisher.face, put_on(c.wire));
    EXPECT_EQ(pushes(*on_x.primitives).size() - x_before, c.to_x);
    EXPECT_EQ(pushes(*on_z.primitives).size() - z_before, c.to_z);
    if (c.error) {
      EXPECT_TRUE(sink.contains(*c.error));
    }
  }
}

TEST_F(DataRouting, MulticastGroupDataNeverGoesToAnotherGroupFace) {
  TestNode::Session publisher = node_->session();
  TestNode::Session subscriber = subscribed("g/k");
  auto to_group = std::make_shared<RecordingEPrimitives>();
  add_group_face(to_group);
  Face seen = node_->gateway().new_peer_multicast(qid("e9"), WhatAmI::Peer, kNorth, protocol::Bound::North,
                                                  transport::TransportMulticast(),
                                                  std::make_shared<RecordingEPrimitives>(), make_ingress_slot());
  // From a session, the group gets the data; from a peer seen on a group, only the session.
  publish(*publisher.face, put_on(key("g/k")));
  EXPECT_EQ(pushes(*to_group).size(), 1u);
  EXPECT_EQ(pushes(*subscriber.primitives).size(), 1u);
  publish(seen, put_on(key("g/k")));
  EXPECT_EQ(pushes(*to_group).size(), 1u);
  EXPECT_EQ(pushes(*subscriber.primitives).size(), 2u);
}

TEST_F(DataRouting, PutsAreStampedOrCheckedOnlyWhenRouted) {
  const protocol::NTP64 now = protocol::NTP64::from_duration(std::chrono::seconds(1000));
  const QurelIdProto clock_id = qid("a1");
  auto fixed_clock = [now] { return now; };
  auto hlc = std::make_shared<protocol::HLC>(clock_id, protocol::HLC::kDefaultMaxDelta, fixed_clock);
  const protocol::Timestamp past{protocol::NTP64::from_duration(std::chrono::seconds(999)), qid("b2")};
  const protocol::Timestamp future{protocol::NTP64::from_duration(std::chrono::seconds(2000)), qid("b2")};
  enum class Ts { None, Received, New };
  struct Case {
    const char* name;
    const char* key;
    message::PushBody body;
    bool drop_future;
    std::size_t delivered;
    Ts ts;
    std::optional<std::string> error;
  };
  auto put_with = [](std::optional<protocol::Timestamp> ts) {
    message::Put put;
    put.timestamp = ts;
    return message::PushBody(put);
  };
  auto del_with = [](std::optional<protocol::Timestamp> ts) {
    message::Del del;
    del.timestamp = ts;
    return message::PushBody(del);
  };
  const std::vector<Case> cases = {
      {"no destination", "t/none", put_with(std::nullopt), false, 0, Ts::None, std::nullopt},
      {"a put without timestamp", "t/k", put_with(std::nullopt), false, 1, Ts::New, std::nullopt},
      {"a put with an accepted timestamp", "t/k", put_with(past), false, 1, Ts::Received, std::nullopt},
      {"a delete without timestamp", "t/k", del_with(std::nullopt), false, 1, Ts::None, std::nullopt},
      {"a delete from the future", "t/k", del_with(future), true, 1, Ts::Received, std::nullopt},
      {"a put from the future, dropped", "t/k", put_with(future), true, 0, Ts::None,
       "Error treating timestamp for received Data ("},
      {"a put from the future, re-stamped", "t/k", put_with(future), false, 1, Ts::New, "Replace timestamp: Some("},
  };
  TestNode::Session publisher = node_->session();
  TestNode::Session subscriber = subscribed("t/k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock per row, so that "untouched" can be told by its next timestamp.
    hlc = std::make_shared<protocol::HLC>(clock_id, protocol::HLC::kDefaultMaxDelta, fixed_clock);
    {
      auto tables = lock().tables.write();
      tables->data.hlc = hlc;
      tables->data.drop_future_timestamp = c.drop_future;
    }
    const std::size_t before = pushes(*subscriber.primitives).size();
    log::CaptureSink sink;
    message::Push msg(key(c.key), message::QoSType::default_qos(), std::nullopt, {}, c.body);
    publisher.face->send_push(msg, Reliability::Reliable);
    const auto got = pushes(*subscriber.primitives);
    ASSERT_EQ(got.size() - before, c.delivered);
    const auto ts_of = [](const message::PushBody& body) {
      return std::visit([](const auto& b) { return b.timestamp; }, body);
    };
    const std::optional<protocol::Timestamp> received = ts_of(c.body);
    if (c.delivered == 1) {
      const std::optional<protocol::Timestamp> ts = ts_of(got.back().payload);
      switch (c.ts) {
        case Ts::None: EXPECT_EQ(ts, std::nullopt); break;
        case Ts::Received: EXPECT_EQ(ts, received); break;
        case Ts::New:
          ASSERT_TRUE(ts.has_value());
          EXPECT_EQ(ts->id, clock_id);
          EXPECT_NE(ts, received);
          break;
      }
    }
    if (c.error) {
      EXPECT_TRUE(sink.contains(*c.error));
    }
    if (std::string_view(c.name) == "no destination") {
      // Neither stamped nor read: the clock's next timestamp is its very first.
      EXPECT_EQ(ts_of(msg.payload), std::nullopt);
      protocol::HLC fresh(clock_id, protocol::HLC::kDefaultMaxDelta, fixed_clock);
      EXPECT_EQ(hlc->new_timestamp(), fresh.new_timestamp());
    }
  }
}

TEST_F(DataRouting, DestinationsRunOnTheCallersThread) {
  TestNode::Session publisher = node_->session();
  TestNode::Session subscriber = subscribed("th/k");
  std::atomic<std::thread::id> ran_on{};
  subscriber.primitives->set_on_send([&](const RecordingEPrimitives::Sent&) { ran_on = std::this_thread::get_id(); });
  std::thread::id caller;
  std::thread t([&] {
    caller = std::this_thread::get_id();
    publish(*publisher.face, put_on(key("th/k")));
  });
  t.join();
  EXPECT_EQ(ran_on.load(), caller);
}

// A full key that names no resource (as a client forwards its undeclared keys north) is
// routed from the key cache, which any routing change invalidates at once.
TEST_F(DataRouting, ARouteCachedForAKeyWithoutResourceFollowsEveryRoutingChange) {
  TestNode::Session publisher = node_->session();
  TestNode::Session wide = subscribed("w/**");
  auto cached_keys = [&] { return lock().tables.read()->data.root_res->key_routes()->read()->size(); };
  publish(*publisher.face, put_on(key("w/k")));
  ASSERT_EQ(pushes(*wide.primitives).size(), 1u);
  {
    auto tables = lock().tables.read();
    ASSERT_EQ(Resource::get_resource_ref(tables->data.root_res, "w/k"), nullptr);
  }
  EXPECT_EQ(cached_keys(), 1u);
  publish(*publisher.face, put_on(key("w/k")));
  EXPECT_EQ(pushes(*wide.primitives).size(), 2u);

  // A new face, a new subscriber: each gets the very next put; an undeclared one gets no more.
  auto to_group = std::make_shared<RecordingEPrimitives>();
  add_group_face(to_group);
  publish(*publisher.face, put_on(key("w/k")));
  EXPECT_EQ(pushes(*to_group).size(), 1u);
  TestNode::Session narrow = subscribed("w/*");
  publish(*publisher.face, put_on(key("w/k")));
  EXPECT_EQ(pushes(*wide.primitives).size(), 4u);
  EXPECT_EQ(pushes(*narrow.primitives).size(), 1u);
  test::declare(*wide.face, message::UndeclareSubscriber{1, WireExpr::empty()});
  publish(*publisher.face, put_on(key("w/k")));
  EXPECT_EQ(pushes(*wide.primitives).size(), 4u);
  EXPECT_EQ(pushes(*narrow.primitives).size(), 2u);

  // An invalid key is not kept; a stream of distinct keys keeps the cache bounded.
  publish(*publisher.face, put_on(key("w//bad")));
  EXPECT_EQ(cached_keys(), 1u);
  for (std::size_t i = 0; i < KeyRoutes::kCapacity + 10; ++i) {
    publish(*publisher.face, put_on(key(fmt::format("w/k{}", i))));
  }
  EXPECT_LE(cached_keys(), KeyRoutes::kCapacity);
  EXPECT_EQ(pushes(*narrow.primitives).size(), 2u + KeyRoutes::kCapacity + 10);
}

TEST_F(DataRouting, ConcurrentPutsReachEveryStableSubscriberWhileSubscribersComeAndGo) {
  constexpr int kThreads = 8;
  constexpr int kPuts = 200;
  TestNode::Session all = subscribed("c/**");
  TestNode::Session k0 = subscribed("c/k0");
  std::vector<TestNode::Session> publishers;
  for (int i = 0; i < kThreads; ++i) publishers.push_back(node_->session());
  while_subscribers_churn("c/k1", kThreads, [&](int i) {
    for (int n = 0; n < kPuts; ++n) publish(*publishers[i].face, put_on(key(fmt::format("c/k{}", n % 3))));
  });
  EXPECT_EQ(pushes(*all.primitives).size(), static_cast<std::size_t>(kThreads * kPuts));
  EXPECT_EQ(pushes(*k0.primitives).size(), static_cast<std::size_t>(kThreads * ((kPuts + 2) / 3)));
}

// Many threads on one face share its last decision: whoever finds it in use routes without it.
// A destination may publish on the source face from inside its send.
TEST_F(DataRouting, PutsFromManyThreadsOnOneFaceAllArriveWhileRoutesChange) {
  constexpr int kThreads = 4;
  constexpr int kPuts = 300;
  TestNode::Session stable = subscribed("o/k0");
  TestNode::Session echo = subscribed("o/echo");
  TestNode::Session publisher = node_->session();
  std::atomic<int> echoed{0};
  stable.primitives->set_on_send([&](const RecordingEPrimitives::Sent& sent) {
    if (!std::holds_alternative<std::pair<message::Push, Reliability>>(sent)) return;
    if (echoed.fetch_add(1) % 50 == 0) publish(*publisher.face, put_on(key("o/echo")));
  });
  while_subscribers_churn("o/k0", kThreads, [&](int) {
    for (int n = 0; n < kPuts; ++n) publish(*publisher.face, put_on(key("o/k0")));
  });
  EXPECT_EQ(pushes(*stable.primitives).size(), static_cast<std::size_t>(kThreads * kPuts));
  EXPECT_EQ(pushes(*echo.primitives).size(), static_cast<std::size_t>((kThreads * kPuts + 49) / 50));
}

// A face's last decision holds its destinations' faces: once closed, two faces whose decisions
// name each other are released.
TEST_F(DataRouting, ClosedFacesWhoseDecisionsNameEachOtherAreReleased) {
  std::weak_ptr<FaceState> a_state;
  std::weak_ptr<FaceState> b_state;
  {
    TestNode::Session a = subscribed("m/a");
    TestNode::Session b = subscribed("m/b");
    publish(*a.face, put_on(key("m/b")));
    publish(*b.face, put_on(key("m/a")));
    ASSERT_EQ(pushes(*a.primitives).size(), 1u);
    ASSERT_EQ(pushes(*b.primitives).size(), 1u);
    a_state = a.face->state;
    b_state = b.face->state;
    a.face->send_close();
    b.face->send_close();
  }
  EXPECT_TRUE(a_state.expired());
  EXPECT_TRUE(b_state.expired());
}

// ---- Routes and copies, with mock strategies.

class MockedRoutes : public test::MockedGateway {
 protected:
  void SetUp() override {
    MockedGateway::SetUp();
    if (!HasFatalFailure()) publisher_ = session();
  }

  // `region`'s strategy routes to `dirs`; the others to nothing.
  void route(const Region& region, std::vector<Direction> dirs) {
    auto shared = std::make_shared<const DataRoute>(std::move(dirs));
    ON_CALL(hat(region), compute_data_route).WillByDefault(Return(shared));
  }
  static Direction to(const Face& face, std::string_view suffix, NodeId node_id) {
    return Direction{face.state, WireExpr(0, std::string(suffix), Mapping::Sender), node_id};
  }

  std::shared_ptr<Face> publisher_;
};

TEST_F(MockedRoutes, ASteadyStreamComputesOnceUntilRoutesAreInvalidated) {
  auto s = session();
  route(kLocal, {to(*s, "r/k", 0)});
  std::shared_ptr<Resource> res = testing::register_resource(*gateway_->tables(), "r/k");
  // Once at first; again after a region's version bump for that region only (the others'
  // routes stay cached at their own versions); again everywhere once every region dropped the
  // resource's routes.
  for (const Region& region : kRouterRegions) {
    EXPECT_CALL(hat(region), compute_data_route).Times(region == kSouthPeer ? 3 : 2);
  }
  for (int i = 0; i < 5; ++i) publish(*publisher_, put_on(key("r/k")));
  {
    auto tables = gateway_->tables()->tables.write();
    tables->hats[kSouthPeer]->disable_all_routes(tables->data);
  }
  for (int i = 0; i < 5; ++i) publish(*publisher_, put_on(key("r/k")));
  {
    auto tables = gateway_->tables()->tables.write();
    for (const Region& region : kRouterRegions) tables->hats[region]->disable_data_routes(res);
  }
  for (int i = 0; i < 5; ++i) publish(*publisher_, put_on(key("r/k")));
  EXPECT_EQ(pushes(recorder(*s)).size(), 15u);
}

// A stream is routed on the face's last decision only while key and node id stay the same
// (the routing context depends on the node id); each put is still stamped on its own.
TEST_F(MockedRoutes, AFacesLastDecisionServesOnlyItsKeyAndNodeId) {
  auto s1 = session(), s2 = session(), s3 = session();
  ON_CALL(hat(kLocal), map_routing_context).WillByDefault([](const TablesData&, const FaceState&, NodeId id) {
    return id;
  });
  ON_CALL(hat(kLocal), compute_data_route)
      .WillByDefault([&](const TablesData&, const Region&, RoutingExpr& expr, NodeId context) {
        const Face& dst = context == 2 ? *s3 : expr.suffix() == "r/b" ? *s2 : *s1;
        return std::make_shared<const DataRoute>(DataRoute{to(dst, "r", 0)});
      });
  {
    auto tables = lock().tables.write();
    tables->data.hlc = std::make_shared<protocol::HLC>(qid("a1"));
  }
  struct Step {
    const char* key;
    NodeId node_id;
    const Face* dst;
  };
  const std::vector<Step> steps = {{"r/a", 1, s1.get()}, {"r/a", 1, s1.get()}, {"r/b", 1, s2.get()},
                                   {"r/a", 1, s1.get()}, {"r/a", 2, s3.get()}, {"r/a", 1, s1.get()}};
  std::vector<protocol::Timestamp> stamps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    message::Push msg = put_on(key(steps[i].key));
    msg.ext_nodeid.node_id = steps[i].node_id;
    const std::size_t before = pushes(recorder(*steps[i].dst)).size();
    publish(*publisher_, std::move(msg));
    const auto got = pushes(recorder(*steps[i].dst));
    ASSERT_EQ(got.size(), before + 1);
    const auto* put = std::get_if<message::Put>(&got.back().payload);
    ASSERT_TRUE(put != nullptr && put->timestamp.has_value());
    stamps.push_back(*put->timestamp);
  }
  EXPECT_EQ(pushes(recorder(*s1)).size() + pushes(recorder(*s2)).size() + pushes(recorder(*s3)).size(), steps.size());
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(stamps[i - 1], stamps[i]);
}

TEST_F(MockedRoutes, AFaceOfferedByTwoRegionsGetsOneMessageFromTheEarlierSlot) {
  auto s = session();
  route(kSouthPeer, {to(*s, "from/south", 2)});
  route(kLocal, {to(*s, "from/local", 1)});
  publish(*publisher_, put_on(key("r/k")));
  const auto got = pushes(recorder(*s));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wire_expr.suffix(), "from/local");
  EXPECT_EQ(got[0].ext_nodeid.node_id, 1);
}

TEST_F(MockedRoutes, EachOfSeveralDestinationsGetsItsOwnFrameSharingThePayload) {
  auto s1 = session(), s2 = session(), s3 = session();
  route(kLocal, {to(*s1, "one", 1), to(*s2, "two", 2), to(*s3, "three/is/a/longer/suffix", 3)});
  std::size_t round = 0;
  for (const bool consume : {true, false}) {
    SCOPED_TRACE(consume ? "consume" : "copy");
    ++round;
    message::Push msg = put_on(key("r/k"), "shared bytes");
    msg.ext_qos = message::QoSType(0x2B);
    msg.ext_tstamp = protocol::Timestamp{protocol::NTP64(5), qid("b2")};
    msg.ext_nodeid = message::NodeIdType{9};
    const std::uint8_t* payload = std::get<message::Put>(msg.payload).payload.slices()[0].data();
    publisher_->send_push_consume(msg, Reliability::Reliable, consume);
    const std::vector<std::pair<std::shared_ptr<Face>, Direction>> expected = {
        {s1, to(*s1, "one", 1)}, {s2, to(*s2, "two", 2)}, {s3, to(*s3, "three/is/a/longer/suffix", 3)}};
    for (const auto& [face, dir] : expected) {
      const auto got = pushes(recorder(*face));
      ASSERT_EQ(got.size(), round);
      EXPECT_EQ(got.back().wire_expr, dir.wire_expr);
      EXPECT_EQ(got.back().ext_nodeid.node_id, dir.node_id);
      EXPECT_EQ(got.back().ext_qos, message::QoSType(0x2B));
      EXPECT_EQ(got.back().ext_tstamp, std::nullopt);
      EXPECT_EQ(std::get<message::Put>(got.back().payload).payload.slices()[0].data(), payload);
    }
    // A copied put leaves the caller's message as it was.
    if (!consume) {
      EXPECT_EQ(msg.wire_expr, key("r/k"));
      EXPECT_EQ(msg.ext_nodeid.node_id, 9);
    }
  }
}

TEST_F(MockedRoutes, DestinationsSharingAKeyEachGetTheirOwnAddress) {
  // Runs of one key and node id, broken by a node id, by a key, and by the source face (never
  // sent to) standing between two keys.
  auto s1 = session(), s2 = session(), s3 = session(), s4 = session(), s5 = session(), s6 = session();
  const std::vector<Direction> dirs = {to(*s1, "k/a", 1), to(*s2, "k/a", 1), to(*s3, "k/a", 2),
                                       to(*s4, "k/b", 2), to(*publisher_, "k/c", 2), to(*s5, "k/c", 2),
                                       to(*s6, "k/c", 2)};
  route(kLocal, dirs);
  std::size_t round = 0;
  for (const bool consume : {true, false}) {
    SCOPED_TRACE(consume ? "consume" : "copy");
    ++round;
    publish(*publisher_, put_on(key("k/x")), consume);
    for (const Direction& d : dirs) {
      if (d.dst_face == publisher_->state) continue;
      const auto got = pushes(dynamic_cast<const testing::RecordingEPrimitives&>(*d.dst_face->primitives));
      ASSERT_EQ(got.size(), round);
      EXPECT_EQ(got.back().wire_expr, d.wire_expr);
      EXPECT_EQ(got.back().ext_nodeid.node_id, d.node_id);
    }
    EXPECT_TRUE(pushes(recorder(*publisher_)).empty());
  }
}

// Text a destination's message may borrow: it outlives every message.
constexpr std::string_view kBorrowedKey = "same/key";

// Records a push, then changes the message it was given, as an implementation may.
class Changing : public RecordingEPrimitives {
 public:
  explicit Changing(std::function<void(message::Push&)> change) : change_(std::move(change)) {}
  bool send_push(message::Push& msg, Reliability reliability) override {
    RecordingEPrimitives::send_push(msg, reliability);
    change_(msg);
    return true;
  }

 private:
  std::function<void(message::Push&)> change_;
};

TEST_F(MockedRoutes, ADestinationThatChangesItsMessageLeavesTheNextOnesTheirOwn) {
  auto put_of = [](message::Push& msg) -> message::Put& { return std::get<message::Put>(msg.payload); };
  const std::vector<std::pair<const char*, std::function<void(message::Push&)>>> changes = {
      {"moves the payload out", [&](message::Push& m) { auto taken = std::move(put_of(m).payload); }},
      {"rewrites a slice's kind",
       [&](message::Push& m) { put_of(m).payload.slices_mut()[0].set_kind(buffers::QSliceKind::ShmPtr); }},
      {"stamps the put", [&](message::Push& m) { put_of(m).timestamp = protocol::Timestamp{protocol::NTP64(1), qid("c3")}; }},
      {"adds an attachment", [&](message::Push& m) { put_of(m).ext_attachment = put_of(m).payload; }},
      {"turns it into a delete", [](message::Push& m) { m.payload = message::Del{}; }},
      {"rewrites its key's text", [](message::Push& m) { m.wire_expr.set_suffix(std::string_view("same/kez")); }},
      {"borrows its key's text",
       [](message::Push& m) { m.wire_expr = WireExpr::borrowed(0, kBorrowedKey, Mapping::Sender); }},
      {"rewrites the frame",
       [](message::Push& m) {
         m.wire_expr = key("changed/key/that/is/long");
         m.ext_qos = message::QoSType(0x01);
         m.ext_tstamp = protocol::Timestamp{protocol::NTP64(2), qid("c3")};
       }},
  };
  int n = 0;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    auto changing = session(std::make_shared<Changing>(change));
    auto next = session();
    // The same key toward both: the second keeps the first's text only while it is unchanged.
    route(kLocal, {to(*changing, "same/key", 1), to(*next, "same/key", 2)});
    // A key of its own per case: no route cached for an earlier case.
    message::Push msg = put_on(key("r/" + std::to_string(++n)), "kept bytes");
    msg.ext_qos = message::QoSType(0x2B);
    msg.ext_tstamp = protocol::Timestamp{protocol::NTP64(5), qid("b2")};
    const buffers::QSlice& slice = put_of(msg).payload.slices()[0];
    publisher_->send_push_consume(msg, Reliability::Reliable, true);
    ASSERT_EQ(pushes(recorder(*changing)).size(), 1u);
    const auto got = pushes(recorder(*next));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wire_expr, WireExpr(0, "same/key", Mapping::Sender));
    EXPECT_FALSE(got[0].wire_expr.is_borrowed());
    EXPECT_EQ(got[0].ext_nodeid.node_id, 2);
    EXPECT_EQ(got[0].ext_qos, message::QoSType(0x2B));
    EXPECT_EQ(got[0].ext_tstamp, std::nullopt);
    const auto* put = std::get_if<message::Put>(&got[0].payload);
    ASSERT_NE(put, nullptr);
    EXPECT_FALSE(put->timestamp.has_value());
    EXPECT_FALSE(put->ext_attachment.has_value());
    ASSERT_EQ(put->payload.slices().size(), 1u);
    EXPECT_EQ(put->payload.slices()[0].data(), slice.data());
    EXPECT_EQ(put->payload.slices()[0].kind(), buffers::QSliceKind::Raw);
    // The caller's own message is untouched by what the destination did.
    EXPECT_EQ(put_of(msg).payload.slices()[0].kind(), buffers::QSliceKind::Raw);
  }
}

TEST_F(MockedRoutes, OneDestinationKeepsTheNetworkTimestampAndConsumesOnlyWhenAsked) {
  auto s = session();
  route(kLocal, {to(*s, "dst/key", 4)});
  for (const bool consume : {false, true}) {
    SCOPED_TRACE(consume ? "consume" : "copy");
    message::Push msg = put_on(key("r/k"));
    msg.ext_tstamp = protocol::Timestamp{protocol::NTP64(5), qid("b2")};
    msg.ext_nodeid = message::NodeIdType{9};
    publisher_->send_push_consume(msg, Reliability::Reliable, consume);
    const auto got = pushes(recorder(*s));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().wire_expr.suffix(), "dst/key");
    EXPECT_EQ(got.back().ext_nodeid.node_id, 4);
    EXPECT_EQ(got.back().ext_tstamp, msg.ext_tstamp);
    EXPECT_EQ(msg.wire_expr.suffix(), consume ? "dst/key" : "r/k");
    EXPECT_EQ(msg.ext_nodeid.node_id, consume ? 4 : 9);
  }
}

}  // namespace
}  // namespace qurel::net::routing
