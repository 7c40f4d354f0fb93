// Peer nodes over in-process links with the fake runtime: a mesh of three, two clients below
// a peer, and a line of peers that gossip closes into a mesh.
#include <qurel/message/push.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/net/protocol/gossip.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/task/task_controller.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "peer_fixture.hpp"

namespace qurel::net::routing::hat::peer_test::scenarios {
namespace {

using testing::RecordingEPrimitives;

template <class T>
std::vector<T> sent_of(const RecordingEPrimitives& primitives) {
  std::vector<T> out;
  for (const auto& sent : primitives.sent()) {
    if (const auto* m = std::get_if<T>(&sent)) out.push_back(*m);
  }
  return out;
}

std::size_t pushes(const RecordingEPrimitives& primitives) {
  return sent_of<std::pair<message::Push, protocol::Reliability>>(primitives).size();
}

template <class Body>
std::vector<Body> session_declared(const TestNode::Session& session) {
  std::vector<Body> out;
  for (const auto& routed : session.primitives->declares()) {
    if (const auto* body = std::get_if<Body>(&routed.msg.body)) out.push_back(*body);
  }
  return out;
}

void publish(TestNode::Session& session, std::string_view expr) {
  message::Push msg(key(expr), message::QoSType::default_qos(), std::nullopt, message::NodeIdType{}, message::Put{});
  session.face->send_push_consume(msg, protocol::Reliability::Reliable, false);
}

void watch_tokens(TestNode::Session& session, message::InterestId id, std::string_view expr) {
  message::Interest msg = interest_of(id, InterestMode::CurrentFuture, InterestOptions::tokens(), expr);
  session.face->send_interest(msg);
}

void answer(TestNode::Session& qabl, message::RequestId rid, std::string_view expr) {
  message::Response reply{.rid = rid,
                          .wire_expr = key(expr),
                          .payload = message::Reply{},
                          .ext_qos = message::QoSType::default_qos(),
                          .ext_tstamp = std::nullopt,
                          .ext_respid = std::nullopt};
  qabl.face->send_response(reply);
  message::ResponseFinal done{.rid = rid, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = std::nullopt};
  qabl.face->send_response_final(done);
}

TEST(PeerScenario, MeshOfThree) {
  std::vector<std::shared_ptr<net_protocol::StartConditions>> starts;
  std::vector<std::unique_ptr<TestNode>> peers;
  for (const char* id : {"a1", "b2", "c3"}) {
    starts.push_back(std::make_shared<net_protocol::StartConditions>());
    peers.push_back(peer_node(peer_config(id), starts.back()));
    ASSERT_TRUE(peers.back());
  }
  TestNode& p1 = *peers[0];
  TestNode& p2 = *peers[1];
  TestNode& p3 = *peers[2];
  // Each node waits for the two others at start-up.
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      if (i != j) starts[i]->add_peer_connector_qid(peers[j]->qid());
    }
  }
  auto l12 = testing::link(p1, p2);
  auto l13 = testing::link(p1, p3);
  auto l23 = testing::link(p2, p3);
  ASSERT_TRUE(l12 && l13 && l23);
  TestNode::settle();
  for (const auto& start : starts) {
    for (const auto& connector : start->peer_connectors()) EXPECT_TRUE(connector.terminated);
    EXPECT_TRUE(start->try_take_notification());
  }

  TestNode::Session s1 = p1.session();
  TestNode::Session s2 = p2.session();
  TestNode::Session s3 = p3.session();
  session_declare(s2, message::DeclareSubscriber{1, key("m/a")});
  session_declare(s3, message::DeclareSubscriber{1, key("m/a")});
  session_declare(s2, message::DeclareQueryable{2, key("q/a"), {true, 0}});
  session_declare(s3, message::DeclareQueryable{2, key("q/a"), {true, 0}});
  TestNode::settle();
  publish(s1, "m/a");
  TestNode::settle();
  // Once each: P2 does not pass P1's sample on to P3.
  EXPECT_EQ(pushes(*s2.primitives), 1u);
  EXPECT_EQ(pushes(*s3.primitives), 1u);

  message::Request query = request(42, "q/a");
  s1.face->send_request(query);
  TestNode::settle();
  for (auto* qabl : {&s2, &s3}) {
    std::vector<message::Request> asked = sent_of<message::Request>(*qabl->primitives);
    ASSERT_EQ(asked.size(), 1u);
    answer(*qabl, asked[0].id, "q/a");
  }
  TestNode::settle();
  EXPECT_EQ(sent_of<message::Response>(*s1.primitives).size(), 2u);
  EXPECT_EQ(sent_of<message::ResponseFinal>(*s1.primitives).size(), 1u);

  // P3's token is seen on P1 and P2, and goes with P3's links.
  watch_tokens(s1, 5, "t/**");
  watch_tokens(s2, 5, "t/**");
  TestNode::settle();
  session_declare(s3, message::DeclareToken{3, key("t/p3")});
  TestNode::settle();
  for (auto* watcher : {&s1, &s2}) {
    std::vector<message::DeclareToken> seen = session_declared<message::DeclareToken>(*watcher);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].wire_expr.suffix(), "t/p3");
  }
  l13->reset();
  l23->reset();
  TestNode::settle();
  for (auto* watcher : {&s1, &s2}) EXPECT_EQ(session_declared<message::UndeclareToken>(*watcher).size(), 1u);
  l12->reset();
}

std::unique_ptr<TestNode> client_node(std::string_view id) {
  TestNode::Options options;
  options.hat_factory = [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    if (kind == HatKind::Client) return std::make_unique<client::Hat>(region);
    return std::make_unique<broker::Hat>(region);
  };
  auto node = TestNode::create(fmt::format("{{mode: 'client', id: '{}'}}", id), std::move(options));
  EXPECT_TRUE(node) << node.error();
  return node ? std::move(*node) : nullptr;
}

TEST(PeerScenario, ClientPeerClient) {
  auto peer = peer_node(peer_config("b2"));
  auto c1 = client_node("c1");
  auto c3 = client_node("c3");
  ASSERT_TRUE(peer && c1 && c3);
  const testing::LinkOptions below{.a = {.region = kNorth, .bound = Bound::North, .ingress = nullptr},
                                   .b = {.region = kSouthClient, .bound = Bound::South, .ingress = nullptr}};
  auto l1 = testing::link(*c1, *peer, below);
  auto l3 = testing::link(*c3, *peer, below);
  ASSERT_TRUE(l1 && l3);
  TestNode::Session s1 = c1->session();
  TestNode::Session s3 = c3->session();
  session_declare(s3, message::DeclareSubscriber{1, key("m/c")});
  watch_tokens(s3, 5, "t/**");
  TestNode::settle();
  publish(s1, "m/c");
  session_declare(s1, message::DeclareToken{2, key("t/c1")});
  TestNode::settle();
  EXPECT_EQ(pushes(*s3.primitives), 1u);
  std::vector<message::DeclareToken> seen = session_declared<message::DeclareToken>(s3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].wire_expr.suffix(), "t/c1");
  l1->reset();
  TestNode::settle();
  EXPECT_EQ(session_declared<message::UndeclareToken>(s3).size(), 1u);
  l3->reset();
}

// The links the connect hooks made (one per pair of nodes), and a wait for them.
class Dialed {
 public:
  // Links `from` to `to` unless they are linked already, and tells both fake runtimes of the
  // transport, as a runtime knows its open transports.
  bool dial(TestNode& from, TestNode& to) {
    std::lock_guard lock(mutex_);
    const auto pair = std::minmax(from.qid(), to.qid());
    if (!pairs_.insert(pair).second) return true;
    auto made = testing::link(from, to);
    if (!made) return false;
    std::dynamic_pointer_cast<testing::FakeRuntimeHandle>(from.runtime())
        ->add_transport(to.qid(), (*made)->transport_a()->handle());
    std::dynamic_pointer_cast<testing::FakeRuntimeHandle>(to.runtime())
        ->add_transport(from.qid(), (*made)->transport_b()->handle());
    links_.push_back(std::move(*made));
    cv_.notify_all();
    return true;
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return links_.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return links_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    links_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::pair<QurelIdProto, QurelIdProto>> pairs_;
  std::vector<std::unique_ptr<testing::InProcessLink>> links_;
};

TEST(PeerScenario, GossipClosesALineIntoAMesh) {
  const std::string gossip = "scouting: {gossip: {autoconnect_strategy: {peer: {to_peer: 'greater-qid'}}}}";
  auto a = peer_node(peer_config("a1", false, gossip));
  auto b = peer_node(peer_config("b2", false, gossip));
  auto c = peer_node(peer_config("c3", false, gossip));
  ASSERT_TRUE(a && b && c);
  auto dialed = std::make_shared<Dialed>();
  std::map<QurelIdProto, TestNode*> by_qid{{a->qid(), a.get()}, {b->qid(), b.get()}, {c->qid(), c.get()}};
  int n = 1;
  for (TestNode* node : {a.get(), b.get(), c.get()}) {
    auto runtime = std::dynamic_pointer_cast<testing::FakeRuntimeHandle>(node->runtime());
    ASSERT_NE(runtime, nullptr);
    runtime->set_locators({protocol::Locator::from_str(fmt::format("tcp/127.0.0.{}:7447", n++)).value()});
    runtime->on_connect_peer([node, by_qid, dialed](const QurelIdProto& target, const std::vector<protocol::Locator>&) {
      auto found = by_qid.find(target);
      return found != by_qid.end() && dialed->dial(*node, *found->second);
    });
  }
  // The line; gossip adds the third link.
  ASSERT_TRUE(dialed->dial(*a, *b));
  ASSERT_TRUE(dialed->dial(*b, *c));
  ASSERT_TRUE(dialed->wait_for(3));
  TestNode::settle();
  auto calls = [](TestNode& node, const QurelIdProto& to) {
    std::size_t n = 0;
    for (const auto& [target, locators] :
         std::dynamic_pointer_cast<testing::FakeRuntimeHandle>(node.runtime())->connect_calls()) {
      if (target == to) ++n;
    }
    return n;
  };
  // Under greater-qid only one of the two dials the other.
  EXPECT_TRUE((calls(*a, c->qid()) == 0) != (calls(*c, a->qid()) == 0));
  EXPECT_EQ(dialed->size(), 3u);

  TestNode::Session sa = a->session();
  TestNode::Session sb = b->session();
  TestNode::Session sc = c->session();
  session_declare(sb, message::DeclareSubscriber{1, key("m/g")});
  session_declare(sc, message::DeclareSubscriber{1, key("m/g")});
  TestNode::settle();
  publish(sa, "m/g");
  TestNode::settle();
  EXPECT_EQ(pushes(*sb.primitives), 1u);
  EXPECT_EQ(pushes(*sc.primitives), 1u);
  // No connect task may outlive the nodes it links.
  for (TestNode* node : {a.get(), b.get(), c.get()}) (void)node->runtime()->task_controller().terminate_all(std::chrono::minutes(1));
  dialed->clear();
}


// A peer reached by a second transport while its first is still open (a reconnection that
// overlapped): when the first closes, the peer keeps its place in the graph, the lists it sends
// are learnt on the remaining link, and what it declares is still routed to it; with the second
// gone too, it leaves the graph. For the one-hop gossip, a multi-hop graph and a South peer
// region (whose upper side keeps a gossip-only link-state graph).
struct ReconnectRow {
  const char* name;
  std::string upper_config;  // the node whose graph is watched
  std::string lower_config;
  testing::LinkOptions options;  // a: upper, b: lower
  Region watched;                // the region of the upper's faces toward the lower
};

// Whether the graph of the strategy of `region` on `node` holds `peer`, and through how many links.
struct GraphView {
  bool holds = false;
  std::size_t links = 0;
};

GraphView graph_of(TestNode& node, const Region& region, const QurelIdProto& peer) {
  auto t = node.tables()->tables.write(kTablesLockPoisoned);
  const peer::Hat& hat = peer_of(*t, region);
  GraphView view;
  if (const net_protocol::Network* net = hat.network()) {
    view.holds = net->get_idx(peer).has_value();
    for (const auto& [id, link] : net->links()) view.links += link.qid == peer ? 1 : 0;
  } else if (const net_protocol::Gossip* gossip = hat.gossip()) {
    view.holds = gossip->get_idx(peer).has_value();
    for (const auto& [id, link] : gossip->links()) view.links += link.link.qid == peer ? 1 : 0;
  }
  return view;
}

TEST(PeerScenario, APeerThatReconnectsKeepsItsLinkWhenTheOldFaceCloses) {
  const std::string multihop = "scouting: {gossip: {multihop: true}}";
  const std::vector<ReconnectRow> rows{
      {"one-hop gossip", peer_config("a1"), peer_config("b2"), {}, kNorth},
      {"multi-hop", peer_config("a1", false, multihop), peer_config("b2", false, multihop), {}, kNorth},
      {"South peer region", peer_config("a1", true), peer_config("b2"),
       testing::LinkOptions{.a = {.region = kSouthPeer, .bound = Bound::North, .ingress = nullptr},
                            .b = {.region = kNorth, .bound = Bound::South, .ingress = nullptr}},
       kSouthPeer},
  };
  for (const ReconnectRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto upper = peer_node(row.upper_config);
    auto lower = peer_node(row.lower_config);
    ASSERT_TRUE(upper && lower);
    auto first = testing::link(*upper, *lower, row.options);
    ASSERT_TRUE(first) << first.error();
    TestNode::settle();
    auto second = testing::link(*upper, *lower, row.options);
    ASSERT_TRUE(second) << second.error();
    TestNode::settle();
    ASSERT_EQ(graph_of(*upper, row.watched, lower->qid()).links, 2u);

    first->reset();
    TestNode::settle();
    const GraphView kept = graph_of(*upper, row.watched, lower->qid());
    EXPECT_TRUE(kept.holds);
    EXPECT_EQ(kept.links, 1u);

    TestNode::Session su = upper->session();
    TestNode::Session sl = lower->session();
    session_declare(sl, message::DeclareSubscriber{1, key("r/x")});
    session_declare(sl, message::DeclareQueryable{2, key("r/q"), {true, 0}});
    TestNode::settle();
    publish(su, "r/x");
    message::Request query = request(7, "r/q");
    su.face->send_request(query);
    TestNode::settle();
    EXPECT_EQ(pushes(*sl.primitives), 1u);
    std::vector<message::Request> asked = sent_of<message::Request>(*sl.primitives);
    ASSERT_EQ(asked.size(), 1u);
    answer(sl, asked[0].id, "r/q");
    TestNode::settle();
    EXPECT_EQ(sent_of<message::Response>(*su.primitives).size(), 1u);
    EXPECT_EQ(sent_of<message::ResponseFinal>(*su.primitives).size(), 1u);

    second->reset();
    TestNode::settle();
    EXPECT_FALSE(graph_of(*upper, row.watched, lower->qid()).holds);
  }
}

// In a multi-hop graph the lists that a reconnected peer sends after its old face closed are
// read with the numbering it gave on the link that remains: a node it links to later reaches
// this node's graph with its edge.
TEST(PeerScenario, AReconnectedMultiHopPeerIsReadOnItsRemainingLink) {
  const std::string multihop = "scouting: {gossip: {multihop: true}}";
  auto a = peer_node(peer_config("a1", false, multihop));
  auto b = peer_node(peer_config("b2", false, multihop));
  auto c = peer_node(peer_config("c3", false, multihop));
  ASSERT_TRUE(a && b && c);
  auto first = testing::link(*a, *b);
  ASSERT_TRUE(first) << first.error();
  TestNode::settle();
  auto second = testing::link(*a, *b);
  ASSERT_TRUE(second) << second.error();
  TestNode::settle();
  first->reset();
  TestNode::settle();
  auto bc = testing::link(*b, *c);
  ASSERT_TRUE(bc) << bc.error();
  TestNode::settle();
  {
    auto t = a->tables()->tables.write(kTablesLockPoisoned);
    const net_protocol::Network* net = peer_of(*t).network();
    ASSERT_NE(net, nullptr);
    const std::optional<net_protocol::NodeIndex> at_b = net->get_idx(b->qid());
    const std::optional<net_protocol::NodeIndex> at_c = net->get_idx(c->qid());
    ASSERT_TRUE(at_b && at_c) << peer_of(*t).info();
    EXPECT_TRUE(net->graph().edge(*at_b, *at_c).has_value()) << peer_of(*t).info();
  }
  bc->reset();
  second->reset();
}

}  // namespace
}  // namespace qurel::net::routing::hat::peer_test::scenarios
