#include <qurel/log/capture_sink.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/task/task_controller.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace {

using qurel::net::testing::FakeRuntimeHandle;
using qurel::net::testing::FakeRuntimeOptions;
using qurel::net::testing::FakeTransportOptions;
using qurel::net::testing::FakeTransportUnicast;
using qurel::net_protocol::AutoConnect;
using qurel::net_protocol::LinkEdgeWeight;
using qurel::net_protocol::LinkState;
using qurel::net_protocol::LinkStateList;
using qurel::net_protocol::LinkWeights;
using qurel::net_protocol::Network;
using qurel::net_protocol::NetworkOptions;
using qurel::net_protocol::NodeIndex;
using qurel::protocol::Locator;
using qurel::protocol::QurelIdProto;
using qurel::protocol::WhatAmI;
using qurel::protocol::WhatAmIMatcher;

QurelIdProto id(std::uint8_t n) { return *QurelIdProto::try_from(std::vector<std::uint8_t>{n}); }
Locator locator(std::uint8_t n) { return *Locator::from_str(fmt::format("tcp/10.0.0.{}:7447", n)); }

AutoConnect always(WhatAmIMatcher roles, const QurelIdProto& own) {
  return AutoConnect(
      qurel::config::Unique<qurel::config::AutoConnectStrategy>{qurel::config::AutoConnectStrategy::Always}, roles,
      own);
}

NetworkOptions routers() {
  NetworkOptions o;
  o.name = "[Routers Network]";
  o.full_linkstate = true;
  return o;
}
NetworkOptions gossip_only() {
  NetworkOptions o;
  o.name = "[Gossip]";
  o.gossip = true;
  o.gossip_target = WhatAmIMatcher::empty().with(WhatAmI::Router).with(WhatAmI::Peer);
  return o;
}

// A state as a neighbour writes it; `f` fills the optional parts.
template <class F>
LinkState lstate(std::uint64_t psid, std::uint64_t sn, F f) {
  LinkState s;
  s.psid = psid;
  s.sn = sn;
  f(s);
  return s;
}
LinkState lstate(std::uint64_t psid, std::uint64_t sn) {
  return lstate(psid, sn, [](LinkState&) {});
}

struct Sent {
  QurelIdProto from;
  QurelIdProto to;
  LinkStateList list;
};

// Networks joined back to back by fake transports that encode each list, decode it again on
// arrival and queue it for the receiver; pump() delivers until nothing is left. Transports
// toward an id that is no member only record what they are given.
class Mesh {
 public:
  struct Member {
    QurelIdProto qid;
    WhatAmI role;
    std::shared_ptr<FakeRuntimeHandle> runtime;
    std::unique_ptr<Network> net;
  };

  ~Mesh() {
    for (auto& t : transports_) t->close_now(0);
    for (auto& m : members_) m->net.reset();
  }

  Member& add(std::uint8_t n, WhatAmI role, NetworkOptions options, std::optional<AutoConnect> rule = std::nullopt,
              std::vector<Locator> locators = {}) {
    FakeRuntimeOptions ro;
    ro.qid = id(n);
    ro.whatami = role;
    ro.locators = std::move(locators);
    auto member = std::make_unique<Member>(Member{id(n), role, std::make_shared<FakeRuntimeHandle>(std::move(ro)), {}});
    member->net = std::make_unique<Network>(std::move(options), id(n), member->runtime,
                                            rule.value_or(AutoConnect::disabled(id(n))));
    members_.push_back(std::move(member));
    return *members_.back();
  }

  // A transport from `from` toward the node `to` of role `role`.
  std::shared_ptr<FakeTransportUnicast> transport(const Member& from, const QurelIdProto& to, WhatAmI role) {
    FakeTransportOptions options;
    options.qid = to;
    options.whatami = role;
    options.deliver = [this, src = from.qid, to](qurel::message::NetworkMessage& msg) {
      auto list = qurel::net_protocol::link_state_list_of(std::get<qurel::message::Oam>(msg.body));
      EXPECT_TRUE(list.has_value()) << "a list sent does not decode";
      if (!list) return false;
      sent.push_back(Sent{src, to, *list});
      if (find(to) != nullptr) queue_.push_back(Sent{src, to, *list});
      return true;
    };
    transports_.push_back(FakeTransportUnicast::open(std::move(options)));
    return transports_.back();
  }

  void link(Member& a, Member& b) {
    auto ab = transport(a, b.qid, b.role);
    auto ba = transport(b, a.qid, a.role);
    ASSERT_TRUE(a.net->add_link(ab->handle()).has_value());
    ASSERT_TRUE(b.net->add_link(ba->handle()).has_value());
  }

  void pump() {
    while (!queue_.empty()) {
      Sent next = std::move(queue_.front());
      queue_.pop_front();
      find(next.to)->net->link_states(std::move(next.list.link_states), next.from);
    }
  }

  // The lists sent from `from` to `to` since the last clear.
  std::vector<LinkStateList> lists(const QurelIdProto& from, const QurelIdProto& to) const {
    std::vector<LinkStateList> out;
    for (const auto& s : sent) {
      if (s.from == from && s.to == to) out.push_back(s.list);
    }
    return out;
  }

  std::vector<Sent> sent;

 private:
  Member* find(const QurelIdProto& qid) {
    for (auto& m : members_) {
      if (m->qid == qid) return m.get();
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::shared_ptr<FakeTransportUnicast>> transports_;
  std::deque<Sent> queue_;
};

// The handle of a transport that closed (and left its manager's table) before it was used.
qurel::transport::TransportUnicast closed_transport(const QurelIdProto& qid, WhatAmI role) {
  FakeTransportOptions options;
  options.qid = qid;
  options.whatami = role;
  auto transport = FakeTransportUnicast::open(std::move(options));
  auto handle = transport->handle();
  transport->close_now(0);
  return handle;
}

std::optional<double> edge_between(const Network& net, const QurelIdProto& a, const QurelIdProto& b) {
  auto ia = net.get_idx(a);
  auto ib = net.get_idx(b);
  if (!ia || !ib) return std::nullopt;
  return net.graph().edge(*ia, *ib);
}

TEST(Network, StartsWithItsOwnNodeAndAddsAnEdgeOnlyOnceBothEndsDeclareIt) {
  Mesh mesh;
  auto& a = mesh.add(1, WhatAmI::Router, routers());
  auto& b = mesh.add(2, WhatAmI::Router, routers());
  EXPECT_EQ(a.net->graph().indices(), std::vector<NodeIndex>{0});
  EXPECT_EQ(a.net->graph()[0].sn, 1u);
  EXPECT_EQ(a.net->graph()[0].whatami, WhatAmI::Router);
  EXPECT_EQ(a.net->trees().size(), 1u);
  EXPECT_EQ(a.net->distances(), std::vector<double>{0.0});

  auto ab = mesh.transport(a, b.qid, b.role);
  ASSERT_EQ(a.net->add_link(ab->handle()), std::optional<std::size_t>(0));
  auto ib = a.net->get_idx(b.qid);
  ASSERT_TRUE(ib.has_value());
  EXPECT_EQ(a.net->graph()[*ib].sn, 0u);
  EXPECT_EQ(a.net->graph()[0].sn, 2u);
  EXPECT_FALSE(a.net->graph().edge(0, *ib).has_value());

  auto ba = mesh.transport(b, a.qid, a.role);
  ASSERT_TRUE(b.net->add_link(ba->handle()).has_value());
  mesh.pump();
  EXPECT_TRUE(edge_between(*a.net, a.qid, b.qid).has_value());
  EXPECT_EQ(edge_between(*a.net, a.qid, b.qid), edge_between(*b.net, a.qid, b.qid));
}

TEST(Network, EdgeWeightsFromBothEndsAgreeAndStayWithinOnePercentOfTheBase) {
  struct Row {
    std::uint16_t a_weight;
    std::uint16_t b_weight;
    double base;
  } rows[] = {{0, 0, 100.0}, {0, 250, 250.0}, {30, 250, 250.0}};
  for (const auto& row : rows) {
    Mesh mesh;
    NetworkOptions oa = routers();
    if (row.a_weight != 0) oa.link_weights = {{id(2), LinkEdgeWeight(row.a_weight)}};
    NetworkOptions ob = routers();
    if (row.b_weight != 0) ob.link_weights = {{id(1), LinkEdgeWeight(row.b_weight)}};
    auto& a = mesh.add(1, WhatAmI::Router, oa);
    auto& b = mesh.add(2, WhatAmI::Router, ob);
    mesh.link(a, b);
    mesh.pump();
    auto wa = edge_between(*a.net, a.qid, b.qid);
    auto wb = edge_between(*b.net, a.qid, b.qid);
    ASSERT_TRUE(wa.has_value()) << row.base;
    EXPECT_EQ(wa, wb) << row.base;
    EXPECT_GE(*wa, row.base);
    EXPECT_LE(*wa, 1.01 * row.base);
  }
  // Another pair of ids weighs its link differently: ties between equal paths are rare.
  Mesh mesh;
  auto& a = mesh.add(1, WhatAmI::Router, routers());
  auto& b = mesh.add(2, WhatAmI::Router, routers());
  auto& c = mesh.add(3, WhatAmI::Router, routers());
  mesh.link(a, b);
  mesh.link(a, c);
  mesh.pump();
  EXPECT_NE(edge_between(*a.net, a.qid, b.qid), edge_between(*a.net, a.qid, c.qid));
}

// One network fed by hand from the neighbour B, whose psids are 0 (B) and 1, 2 (others).
class Fed : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = &mesh_.add(1, WhatAmI::Router, routers());
    to_b_ = mesh_.transport(*own_, id(2), WhatAmI::Router);
    ASSERT_TRUE(own_->net->add_link(to_b_->handle()).has_value());
  }
  Network& net() { return *own_->net; }
  // B declares itself (psid 0) with the given sn and neighbours; psid 9 stands for us.
  qurel::net_protocol::LinkStateChanges from_b(std::vector<LinkState> states) {
    return net().link_states(std::move(states), id(2));
  }
  const qurel::net_protocol::Node* node(std::uint8_t n) {
    auto i = net().get_idx(id(n));
    return i ? &net().graph()[*i] : nullptr;
  }

  Mesh mesh_;
  Mesh::Member* own_ = nullptr;
  std::shared_ptr<FakeTransportUnicast> to_b_;
};

TEST_F(Fed, StaleStatesDroppedNeighboursAndReferencedNodes) {
  // B (sn 5) lists us and C; C is known by reference only (sn 0).
  from_b({lstate(9, 0, [](LinkState& s) { s.qid = id(1); }), lstate(1, 0, [](LinkState& s) { s.qid = id(3); }),
          lstate(0, 5, [](LinkState& s) {
            s.qid = id(2);
            s.whatami = WhatAmI::Router;
            s.links = {9, 1};
          })});
  ASSERT_NE(node(3), nullptr);
  EXPECT_EQ(node(3)->sn, 0u);
  ASSERT_TRUE(edge_between(net(), id(1), id(2)).has_value());

  // A stale state (same sn) listing nobody changes nothing, edges included.
  const auto before = net().graph()[*net().get_idx(id(2))];
  from_b({lstate(0, 5)});
  EXPECT_EQ(net().graph()[*net().get_idx(id(2))], before);
  EXPECT_TRUE(edge_between(net(), id(1), id(2)).has_value());

  // C's own state arrives: it is new (not updated), so B, its sender, is told of it.
  mesh_.sent.clear();
  from_b({lstate(1, 1, [](LinkState& s) {
    s.whatami = WhatAmI::Router;
    s.links = {0};
  })});
  EXPECT_EQ(node(3)->sn, 1u);
  auto to_b = mesh_.lists(id(1), id(2));
  ASSERT_EQ(to_b.size(), 1u);
  ASSERT_EQ(to_b[0].link_states.size(), 1u);
  EXPECT_EQ(to_b[0].link_states[0].qid, id(3));

  // B drops C: the edge B–C goes and C, declared by nobody reachable, is removed.
  auto changes = from_b({lstate(0, 6, [](LinkState& s) { s.links = {9}; })});
  EXPECT_EQ(node(3), nullptr);
  ASSERT_EQ(changes.removed_nodes.size(), 1u);
  EXPECT_EQ(changes.removed_nodes[0].second, id(3));
  EXPECT_TRUE(changes.updated_nodes.empty());
}

TEST_F(Fed, AStateOfTheOwnNodeWithALargerSnReplacesIt) {
  from_b({lstate(9, 40, [](LinkState& s) {
    s.qid = id(1);
    s.links = {};
  })});
  EXPECT_EQ(net().graph()[0].sn, 40u);
  EXPECT_TRUE(net().graph()[0].links.empty());
}

// The id index follows the graph while nodes come and go and freed indices are reused: after
// every list, and after the link closes, get_idx agrees with a scan of the live nodes.
TEST_F(Fed, TheIdIndexFollowsNodesThatComeAndGo) {
  const auto scan = [&](const QurelIdProto& qid) {
    return net().graph().find_first([&](const qurel::net_protocol::Node& n) { return n.qid == qid; });
  };
  const auto agrees = [&](const char* when) {
    for (std::uint8_t n = 1; n <= 12; ++n) EXPECT_EQ(net().get_idx(id(n)), scan(id(n))) << when << ", node " << +n;
  };
  std::mt19937 rng(49);
  std::uint64_t sn = 1;
  for (int round = 0; round < 40; ++round) {
    // B lists a random subset of psids 1..10 (nodes 3..12); the others are declared by nobody
    // reachable and leave the graph.
    std::vector<LinkState> states;
    std::vector<std::uint64_t> listed{9};
    for (std::uint64_t psid = 1; psid <= 10; ++psid) {
      if (rng() % 2 == 0) continue;
      listed.push_back(psid);
      states.push_back(lstate(psid, sn, [&](LinkState& s) {
        s.qid = id(static_cast<std::uint8_t>(psid + 2));
        s.whatami = WhatAmI::Router;
        s.links = {0};
      }));
    }
    states.push_back(lstate(0, sn++, [&](LinkState& s) {
      s.qid = id(2);
      s.whatami = WhatAmI::Router;
      s.links = listed;
    }));
    from_b(std::move(states));
    agrees("after a list");
    ASSERT_TRUE(net().get_idx(id(2)).has_value());
  }
  net().remove_link(id(2));
  agrees("after the link closed");
  EXPECT_EQ(net().get_idx(id(1)), std::optional<NodeIndex>{0});
  EXPECT_EQ(net().graph().node_count(), 1u);
}

TEST_F(Fed, UnknownPsidsAndUnknownLinks) {
  qurel::log::CaptureSink log;
  auto changes = from_b({lstate(7, 3),  // psid 7 was never introduced
                         lstate(0, 3,
                                [](LinkState& s) {
                                  s.qid = id(2);
                                  s.links = {8};  // nor was 8
                                }),
                         lstate(std::uint64_t{1} << 40, 1, [](LinkState& s) { s.qid = id(4); })});
  EXPECT_TRUE(log.contains("Received LinkState from 2 with unknown node mapping 7"));
  EXPECT_TRUE(log.contains("[Routers Network] Received LinkState from 2 with unknown link mapping 8"));
  EXPECT_EQ(node(2)->sn, 3u);
  EXPECT_TRUE(node(2)->links.empty());
  // A huge psid is a map key, not a size (its node, declared by nobody, is gone again).
  EXPECT_EQ(net().links().at(0).mappings.at(std::uint64_t{1} << 40), id(4));

  const auto nodes_before = net().graph().indices();
  net().link_states({lstate(0, 9, [](LinkState& s) { s.qid = id(5); })}, id(6));
  EXPECT_TRUE(log.contains("[Routers Network] Received LinkStateList from unknown link 6"));
  EXPECT_EQ(net().graph().indices(), nodes_before);
}

TEST(Network, PropagationSpareTheSenderAndTheNodeItself) {
  Mesh mesh;
  auto& own = mesh.add(1, WhatAmI::Router, routers());
  auto tb = mesh.transport(own, id(2), WhatAmI::Router);
  auto tc = mesh.transport(own, id(3), WhatAmI::Router);
  auto td = mesh.transport(own, id(4), WhatAmI::Router);
  for (auto* t : {&tb, &tc, &td}) ASSERT_TRUE(own.net->add_link((*t)->handle()).has_value());
  // B and C introduce themselves (sn 1), declaring us.
  for (std::uint8_t n : {2, 3}) {
    own.net->link_states({lstate(0, 1,
                                 [&](LinkState& s) {
                                   s.qid = id(n);
                                   s.whatami = WhatAmI::Router;
                                   s.links = {1};
                                 }),
                          lstate(1, 0, [](LinkState& s) { s.qid = id(1); })},
                         id(n));
  }
  mesh.sent.clear();
  // B tells of itself (declaring a new node E), of E and of an update of C.
  own.net->link_states({lstate(0, 2,
                               [](LinkState& s) {
                                 s.links = {1, 5};
                               }),
                        lstate(5, 1,
                               [](LinkState& s) {
                                 s.qid = id(5);
                                 s.whatami = WhatAmI::Router;
                                 s.links = {0};
                               }),
                        lstate(3, 2,
                               [](LinkState& s) {
                                 s.qid = id(3);
                                 s.links = {1};
                               })},
                       id(2));
  auto qids = [](const std::vector<LinkStateList>& lists) {
    std::vector<std::optional<QurelIdProto>> out;
    for (const auto& l : lists) {
      for (const auto& s : l.link_states) out.push_back(s.qid);
    }
    return out;
  };
  using Ids = std::vector<std::optional<QurelIdProto>>;
  auto psids = [](const std::vector<LinkStateList>& lists) {
    std::vector<std::uint64_t> out;
    for (const auto& l : lists) {
      for (const auto& s : l.link_states) out.push_back(s.psid);
    }
    return out;
  };
  const NodeIndex b = *own.net->get_idx(id(2));
  const NodeIndex c = *own.net->get_idx(id(3));
  const NodeIndex e = *own.net->get_idx(id(5));
  // The sender gets only the new node; C the new one and B's update but not its own; D all.
  EXPECT_EQ(qids(mesh.lists(id(1), id(2))), (Ids{id(5)}));
  EXPECT_EQ(qids(mesh.lists(id(1), id(3))), (Ids{id(5), std::nullopt}));
  EXPECT_EQ(psids(mesh.lists(id(1), id(3))), (std::vector<std::uint64_t>{e, b}));
  EXPECT_EQ(qids(mesh.lists(id(1), id(4))), (Ids{id(5), std::nullopt, std::nullopt}));
  EXPECT_EQ(psids(mesh.lists(id(1), id(4))), (std::vector<std::uint64_t>{e, b, c}));
  EXPECT_EQ(mesh.lists(id(1), id(4)).size(), 1u);  // one message per link per list
}

TEST(Network, WhoseLocatorsPropagate) {
  Mesh mesh;
  NetworkOptions o = gossip_only();
  o.gossip_target = WhatAmIMatcher::empty().with(WhatAmI::Router).with(WhatAmI::Peer);
  auto& own = mesh.add(1, WhatAmI::Peer, o);
  auto to_client = mesh.transport(own, id(2), WhatAmI::Client);
  auto to_peer = mesh.transport(own, id(3), WhatAmI::Peer);
  EXPECT_FALSE(own.net->propagate_locators(0, to_client->handle()));
  EXPECT_TRUE(own.net->propagate_locators(0, to_peer->handle()));
  // A closed transport counts as a peer's: excluded with peers, included with them.
  auto closed = closed_transport(id(5), WhatAmI::Client);
  EXPECT_TRUE(own.net->propagate_locators(0, closed));
  NetworkOptions no_peers = gossip_only();
  no_peers.gossip_target = WhatAmIMatcher::empty().with(WhatAmI::Router);
  auto& other = mesh.add(4, WhatAmI::Peer, no_peers);
  EXPECT_FALSE(other.net->propagate_locators(0, closed));
}

TEST(Network, GossipOnlyKeepsNeighboursStoresOthersAndConnects) {
  Mesh mesh;
  auto& own = mesh.add(1, WhatAmI::Peer, gossip_only(), always(WhatAmIMatcher::all(), id(1)));
  auto tb = mesh.transport(own, id(2), WhatAmI::Peer);
  auto tc = mesh.transport(own, id(3), WhatAmI::Peer);
  ASSERT_TRUE(own.net->add_link(tb->handle()).has_value());
  ASSERT_TRUE(own.net->add_link(tc->handle()).has_value());

  // B introduces itself with locators and a neighbour, then updates them without neighbours.
  own.net->link_states({lstate(0, 1,
                               [](LinkState& s) {
                                 s.qid = id(2);
                                 s.whatami = WhatAmI::Peer;
                                 s.locators = std::vector{locator(2)};
                                 s.links = {0};
                               })},
                       id(2));
  mesh.sent.clear();
  auto changes =
      own.net->link_states({lstate(0, 2, [](LinkState& s) { s.locators = std::vector{locator(22)}; })}, id(2));
  const auto* b = &own.net->graph()[*own.net->get_idx(id(2))];
  EXPECT_EQ(b->links.size(), 1u);
  EXPECT_EQ(b->locators, std::vector{locator(22)});
  ASSERT_EQ(changes.updated_nodes.size(), 1u);
  EXPECT_EQ(changes.updated_nodes[0].second.locators, std::vector{locator(2)});
  // B is a neighbour: C hears of its new locators, B does not hear of itself.
  EXPECT_EQ(mesh.lists(id(1), id(2)).size(), 0u);
  ASSERT_EQ(mesh.lists(id(1), id(3)).size(), 1u);
  EXPECT_EQ(mesh.lists(id(1), id(3))[0].link_states[0].locators, std::vector{locator(22)});

  // D, no neighbour, is stored and not passed on, but still connected to.
  mesh.sent.clear();
  own.net->link_states({lstate(5, 1,
                               [](LinkState& s) {
                                 s.qid = id(4);
                                 s.whatami = WhatAmI::Peer;
                                 s.locators = std::vector{locator(4)};
                               })},
                       id(2));
  EXPECT_TRUE(own.net->get_idx(id(4)).has_value());
  EXPECT_TRUE(mesh.sent.empty());
  EXPECT_TRUE(own.runtime->task_controller().terminate_all(std::chrono::seconds(30)));
  auto calls = own.runtime->connect_calls();
  ASSERT_EQ(calls.size(), 3u);  // B twice (new, then new locators), then D
  EXPECT_TRUE(std::ranges::any_of(
      calls, [](const auto& c) { return c.first == id(4) && c.second == std::vector{locator(4)}; }));

  EXPECT_TRUE(own.net->links_info().empty());
  EXPECT_TRUE(own.net->remove_link(id(2)).empty());
  EXPECT_FALSE(own.net->get_idx(id(2)).has_value());
}

TEST(Network, LinksInfoAndAClosedTransport) {
  Mesh mesh;
  NetworkOptions oa = routers();
  oa.link_weights = {{id(2), LinkEdgeWeight(101)}};
  auto& a = mesh.add(1, WhatAmI::Router, oa);
  auto& b = mesh.add(2, WhatAmI::Router, routers());
  mesh.link(a, b);
  mesh.pump();
  auto info = a.net->links_info();
  ASSERT_EQ(info.size(), 1u);
  const double weight = *edge_between(*a.net, a.qid, b.qid);
  ASSERT_GE(weight, 101.0);
  ASSERT_LT(weight, 102.02);
  EXPECT_EQ(info.at(b.qid).actual_weight, static_cast<std::uint16_t>(weight));
  EXPECT_EQ(info.at(b.qid).src_weight, std::optional<std::uint16_t>(101));
  EXPECT_EQ(info.at(b.qid).dst_weight, std::nullopt);

  // A transport that closed before its link was added adds nothing and sends nothing.
  mesh.sent.clear();
  EXPECT_EQ(a.net->add_link(closed_transport(id(9), WhatAmI::Router)), std::nullopt);
  EXPECT_EQ(a.net->links().size(), 1u);
  EXPECT_TRUE(mesh.sent.empty());
}

TEST(Network, ReweightingALiveLinkAnnouncesIt) {
  Mesh mesh;
  auto& a = mesh.add(1, WhatAmI::Router, routers());
  auto& b = mesh.add(2, WhatAmI::Router, routers());
  mesh.link(a, b);
  mesh.pump();
  const auto sn = a.net->graph()[0].sn;
  EXPECT_FALSE(a.net->update_link_weights({{id(7), LinkEdgeWeight(5)}}));  // no live link to 7
  EXPECT_TRUE(a.net->update_link_weights({{id(2), LinkEdgeWeight(500)}}));
  EXPECT_EQ(a.net->graph()[0].sn, sn + 1);
  mesh.pump();
  EXPECT_GE(*edge_between(*b.net, a.qid, b.qid), 500.0);
  EXPECT_EQ(edge_between(*a.net, a.qid, b.qid), edge_between(*b.net, a.qid, b.qid));
}

// Two operations under the routing lock keep their lists, and their sinks deliver in the
// other order (as two threads may, once the lock is released): the lists still leave in the
// order they were made, so no list refers to a node before the one that names it.
TEST(LinkStateOutbox, ListsLeaveInTheOrderTheyWereMadeWhicheverSinkDeliversFirst) {
  Mesh mesh;
  Mesh::Member& a = mesh.add(1, WhatAmI::Router, routers());
  a.net->outbox().hold();
  auto to2 = mesh.transport(a, id(2), WhatAmI::Router);
  ASSERT_TRUE(a.net->add_link(to2->handle()).has_value());
  qurel::net::routing::DeclarationSink first;
  a.net->outbox().defer_into(first);
  // The second link makes a new node, 3, which a's next list to 2 names.
  auto to3 = mesh.transport(a, id(3), WhatAmI::Router);
  ASSERT_TRUE(a.net->add_link(to3->handle()).has_value());
  qurel::net::routing::DeclarationSink second;
  a.net->outbox().defer_into(second);
  EXPECT_TRUE(mesh.sent.empty()) << "a held outbox pushes nothing before a delivery";

  second.deliver();
  first.deliver();
  const auto names = [](const LinkStateList& list, const QurelIdProto& qid) {
    return std::ranges::any_of(list.link_states, [&](const LinkState& s) { return s.qid == qid; });
  };
  const std::vector<LinkStateList> to_2 = mesh.lists(id(1), id(2));
  ASSERT_EQ(to_2.size(), 2u);
  EXPECT_FALSE(names(to_2[0], id(3))) << "the first operation's list leaves first";
  EXPECT_TRUE(names(to_2[1], id(3)));
  EXPECT_EQ(mesh.lists(id(1), id(3)).size(), 1u);
}

// A transport that hands a list on at once may bring the next operation, and its delivery,
// into the push of this one: that delivery returns at once and the lists still leave in order.
TEST(LinkStateOutbox, ADeliveryFromWithinAPushLeavesTheListsToThePushingOne) {
  Mesh mesh;
  Mesh::Member& a = mesh.add(1, WhatAmI::Router, routers());
  a.net->outbox().hold();
  std::shared_ptr<FakeTransportUnicast> to3;
  std::vector<bool> names_3;  // per list pushed toward 2
  bool nested = false;
  FakeTransportOptions options;
  options.qid = id(2);
  options.whatami = WhatAmI::Router;
  options.deliver = [&](qurel::message::NetworkMessage& msg) {
    auto list = qurel::net_protocol::link_state_list_of(std::get<qurel::message::Oam>(msg.body));
    EXPECT_TRUE(list.has_value());
    if (!list) return false;
    names_3.push_back(std::ranges::any_of(list->link_states, [](const LinkState& s) { return s.qid == id(3); }));
    if (!nested) {
      nested = true;
      to3 = mesh.transport(a, id(3), WhatAmI::Router);
      EXPECT_TRUE(a.net->add_link(to3->handle()).has_value());
      qurel::net::routing::DeclarationSink inner;
      a.net->outbox().defer_into(inner);
      inner.deliver();  // would wait for the drain it runs in
    }
    return true;
  };
  auto to2 = FakeTransportUnicast::open(std::move(options));
  ASSERT_TRUE(a.net->add_link(to2->handle()).has_value());
  qurel::net::routing::DeclarationSink outer;
  a.net->outbox().defer_into(outer);
  outer.deliver();
  EXPECT_EQ(names_3, (std::vector<bool>{false, true}));
  EXPECT_EQ(mesh.lists(id(1), id(3)).size(), 1u);
  to2->close_now(0);
}

// Connect task: a connected node is neither waited for nor dialled; another is dialled once.
TEST(Network, ConnectTask) {
  Mesh mesh;
  auto rule = always(WhatAmIMatcher::all(), id(1));
  auto& own = mesh.add(1, WhatAmI::Router, routers(), rule);
  auto tb = mesh.transport(own, id(2), WhatAmI::Router);
  ASSERT_TRUE(own.net->add_link(tb->handle()).has_value());
  auto connected = mesh.transport(own, id(3), WhatAmI::Router);
  own.runtime->add_transport(id(3), connected->handle());
  own.net->connect_discovered_peer(id(3), {locator(3)});
  own.net->connect_discovered_peer(id(4), {locator(4)});
  EXPECT_TRUE(own.runtime->task_controller().terminate_all(std::chrono::seconds(30)));
  EXPECT_EQ(own.runtime->transport_lookups(), 2u);
  auto calls = own.runtime->connect_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, id(4));
  EXPECT_EQ(calls[0].second, std::vector{locator(4)});
}

// Routers learning of a node with locators through states connect to it once.
TEST(Network, ConnectsToAdmittedNodesLearntFromStates) {
  Mesh mesh;
  auto rule = always(WhatAmIMatcher::empty().with(WhatAmI::Router), id(1));
  NetworkOptions o = routers();
  o.gossip = true;
  o.gossip_target = WhatAmIMatcher::empty().with(WhatAmI::Router);
  auto& a = mesh.add(1, WhatAmI::Router, o, rule);
  auto& b = mesh.add(2, WhatAmI::Router, o);
  auto& c = mesh.add(3, WhatAmI::Router, o, std::nullopt, {locator(3)});
  mesh.link(a, b);
  mesh.link(b, c);
  a.runtime->add_transport(b.qid, a.net->links().at(0).transport);
  mesh.pump();
  EXPECT_TRUE(a.net->get_idx(c.qid).has_value());
  EXPECT_TRUE(a.runtime->task_controller().terminate_all(std::chrono::seconds(30)));
  auto calls = a.runtime->connect_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, c.qid);
  EXPECT_EQ(calls[0].second, std::vector{locator(3)});
}

}  // namespace

namespace {

using qurel::net_protocol::Tree;

TEST(Trees, OwnNodeOnly) {
  Mesh mesh;
  auto& a = mesh.add(1, WhatAmI::Router, routers());
  EXPECT_EQ(a.net->compute_trees(), std::vector<std::vector<NodeIndex>>{{}});
  EXPECT_EQ(a.net->trees(), (std::vector<Tree>{Tree{std::nullopt, {}, {std::nullopt}}}));
  EXPECT_EQ(a.net->distances(), std::vector<double>{0.0});
  EXPECT_EQ(a.net->successor_entry(0, 0), std::nullopt);
}

TEST(Trees, TwoNodesAndAChain) {
  Mesh mesh;
  auto& a = mesh.add(1, WhatAmI::Router, routers());
  auto& b = mesh.add(2, WhatAmI::Router, routers());
  auto& c = mesh.add(3, WhatAmI::Router, routers());
  mesh.link(a, b);
  mesh.pump();
  const NodeIndex ib = *a.net->get_idx(b.qid);
  EXPECT_EQ(a.net->compute_trees(), (std::vector<std::vector<NodeIndex>>{{ib}, {}}));
  EXPECT_EQ(a.net->trees()[0], (Tree{std::nullopt, {ib}, {std::nullopt, ib}}));
  EXPECT_EQ(a.net->trees()[ib], (Tree{ib, {}, {std::nullopt, ib}}));
  // Nothing changed: no new children.
  EXPECT_EQ(a.net->compute_trees(), (std::vector<std::vector<NodeIndex>>{{}, {}}));

  mesh.link(b, c);
  mesh.pump();
  const NodeIndex ic = *a.net->get_idx(c.qid);
  auto fresh = a.net->compute_trees();
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[ic], std::vector<NodeIndex>{});  // a new tree, in which this node has no child
  const Tree& at_c = a.net->trees()[ic];
  EXPECT_EQ(at_c.parent, ib);
  EXPECT_EQ(at_c.directions[ic], ib);
  EXPECT_EQ(a.net->trees()[0].children, std::vector<NodeIndex>{ib});
  EXPECT_EQ(a.net->trees()[0].directions[ic], ib);
  // B's view: C is its child in A's tree, so A's tree is new for B with child C.
  auto at_b = b.net->compute_trees();
  EXPECT_EQ(at_b[*b.net->get_idx(a.qid)], std::vector<NodeIndex>{*b.net->get_idx(c.qid)});
  EXPECT_EQ(a.net->successor_entry(0, ic), (qurel::net::routing::hat::SuccessorEntry{a.qid, c.qid, b.qid}));
  EXPECT_GT(a.net->distances()[ic], a.net->distances()[ib]);
}

TEST_F(Fed, ANodeWithoutPathHasNoDirectionAndIsNobodysChild) {
  // B declares us and C; C declares nobody, so no edge reaches it.
  from_b({lstate(9, 0, [](LinkState& s) { s.qid = id(1); }), lstate(1, 1, [](LinkState& s) { s.qid = id(3); }),
          lstate(0, 5, [](LinkState& s) {
            s.qid = id(2);
            s.links = {9, 1};
          })});
  const NodeIndex c = *net().get_idx(id(3));
  net().compute_trees();
  for (const Tree& tree : net().trees()) {
    EXPECT_EQ(tree.directions[c], std::nullopt);
    EXPECT_EQ(std::ranges::count(tree.children, c), 0);
  }
  EXPECT_EQ(net().distances()[c], std::numeric_limits<double>::infinity());
}

}  // namespace
