#include <qurel/log/capture_sink.hpp>
#include <qurel/net/protocol/gossip.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/task/task_controller.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

namespace qurel::net_protocol::gossip_test {
namespace {

using net::testing::FakeRuntimeHandle;
using net::testing::FakeRuntimeOptions;
using net::testing::FakeTransportOptions;
using net::testing::FakeTransportUnicast;
using ::qurel::protocol::Bound;
using ::qurel::protocol::WhatAmIMatcher;

QurelIdProto id(std::uint8_t n) { return *QurelIdProto::try_from(std::vector<std::uint8_t>{n}); }
Locator locator(std::uint8_t n) { return *Locator::from_str(fmt::format("tcp/10.0.1.{}:7447", n)); }
const WhatAmIMatcher kRoutersAndPeers = WhatAmIMatcher::empty().with(WhatAmI::Router).with(WhatAmI::Peer);

AutoConnect rule(config::AutoConnectStrategy strategy, const QurelIdProto& own) {
  return AutoConnect(config::Unique<config::AutoConnectStrategy>{strategy}, kRoutersAndPeers, own);
}

struct Sent {
  QurelIdProto from;
  QurelIdProto to;
  LinkStateList list;
};

// Gossips joined by fake transports carrying encoded lists (see network_test's Mesh).
class Peers {
 public:
  struct Member {
    QurelIdProto qid;
    WhatAmI role;
    std::shared_ptr<StartConditions> start;
    std::shared_ptr<FakeRuntimeHandle> runtime;
    std::unique_ptr<Gossip> gossip;
  };

  ~Peers() {
    for (auto& t : transports_) t->close_now(0);
    for (auto& m : members_) m->gossip.reset();
  }

  Member& add(std::uint8_t n, WhatAmI role, std::optional<AutoConnect> autoconnect = std::nullopt,
              bool wait_declares = false) {
    auto start = std::make_shared<StartConditions>();
    FakeRuntimeOptions ro;
    ro.qid = id(n);
    ro.whatami = role;
    ro.locators = {locator(n)};
    ro.start_conditions = start;
    auto member = std::make_unique<Member>(
        Member{id(n), role, start, std::make_shared<FakeRuntimeHandle>(std::move(ro)), nullptr});
    member->gossip = std::make_unique<Gossip>("[Gossip]", id(n), member->runtime, kRoutersAndPeers,
                                              autoconnect.value_or(AutoConnect::disabled(id(n))), wait_declares);
    members_.push_back(std::move(member));
    return *members_.back();
  }

  std::shared_ptr<FakeTransportUnicast> transport(const Member& from, const QurelIdProto& to, WhatAmI role) {
    FakeTransportOptions options;
    options.qid = to;
    options.whatami = role;
    options.deliver = [this, src = from.qid, src_role = from.role, to](message::NetworkMessage& msg) {
      auto list = link_state_list_of(std::get<message::Oam>(msg.body));
      EXPECT_TRUE(list.has_value()) << "a list sent does not decode";
      if (!list) return false;
      sent.push_back(Sent{src, to, *list});
      if (find(to) != nullptr) queue_.push_back({Sent{src, to, *list}, src_role});
      return true;
    };
    transports_.push_back(FakeTransportUnicast::open(std::move(options)));
    return transports_.back();
  }

  // a's face toward b lies on `bound` of a, and b's toward a on the other side.
  void link(Member& a, Member& b, Bound bound) {
    auto ab = transport(a, b.qid, b.role);
    auto ba = transport(b, a.qid, a.role);
    ASSERT_TRUE(a.gossip->add_link(ab->handle(), bound).has_value());
    ASSERT_TRUE(b.gossip->add_link(ba->handle(), bound == Bound::South ? Bound::North : Bound::South).has_value());
  }

  void pump() {
    while (!queue_.empty()) {
      auto [next, role] = std::move(queue_.front());
      queue_.pop_front();
      find(next.to)->gossip->link_states(std::move(next.list.link_states), next.from, role);
    }
  }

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
  std::deque<std::pair<Sent, WhatAmI>> queue_;
};

TEST(Gossip, WhatANewLinkTellsWhom) {
  for (Bound newcomer_bound : {Bound::South, Bound::North}) {
    Peers peers;
    auto& own = peers.add(1, WhatAmI::Peer);
    auto ts = peers.transport(own, id(2), WhatAmI::Peer);
    auto tn = peers.transport(own, id(3), WhatAmI::Peer);
    auto tc = peers.transport(own, id(5), WhatAmI::Client);  // not a target role
    ASSERT_TRUE(own.gossip->add_link(ts->handle(), Bound::South).has_value());
    ASSERT_TRUE(own.gossip->add_link(tn->handle(), Bound::North).has_value());
    ASSERT_TRUE(own.gossip->add_link(tc->handle(), Bound::South).has_value());
    peers.sent.clear();

    auto tx = peers.transport(own, id(4), WhatAmI::Peer);
    ASSERT_TRUE(own.gossip->add_link(tx->handle(), newcomer_bound).has_value());
    const NodeIndex x = *own.gossip->get_idx(id(4));
    auto to_south = peers.lists(id(1), id(2));
    ASSERT_EQ(to_south.size(), 1u);
    ASSERT_EQ(to_south[0].link_states.size(), 2u);
    const LinkState& newcomer = to_south[0].link_states[0];
    EXPECT_EQ(newcomer.psid, x);
    EXPECT_EQ(newcomer.qid, id(4));
    EXPECT_EQ(newcomer.locators, std::nullopt);
    EXPECT_TRUE(newcomer.links.empty());
    const LinkState& self = to_south[0].link_states[1];
    EXPECT_EQ(self.qid, std::nullopt);
    EXPECT_EQ(self.locators, std::vector{locator(1)});
    EXPECT_EQ(self.links.size(), 4u);  // the four neighbours' indices
    EXPECT_TRUE(peers.lists(id(1), id(3)).empty());
    EXPECT_TRUE(peers.lists(id(1), id(5)).empty());

    auto to_newcomer = peers.lists(id(1), id(4));
    ASSERT_EQ(to_newcomer.size(), 1u);
    EXPECT_EQ(to_newcomer[0].link_states.size(), own.gossip->graph().node_count());
    for (const LinkState& s : to_newcomer[0].link_states) {
      EXPECT_TRUE(s.qid.has_value());
      EXPECT_TRUE(s.locators.has_value() || s.psid != own.gossip->own_index());
      EXPECT_EQ(s.links.empty(), s.psid != own.gossip->own_index() || newcomer_bound == Bound::North);
    }

    // A second link to a known neighbour: the own sn grows, South hears only the own record.
    peers.sent.clear();
    const auto sn = own.gossip->graph()[own.gossip->own_index()].sn;
    auto tx2 = peers.transport(own, id(4), WhatAmI::Peer);
    ASSERT_TRUE(own.gossip->add_link(tx2->handle(), Bound::North).has_value());
    EXPECT_EQ(own.gossip->graph()[own.gossip->own_index()].sn, sn + 1);
    to_south = peers.lists(id(1), id(2));
    ASSERT_EQ(to_south.size(), 1u);
    ASSERT_EQ(to_south[0].link_states.size(), 1u);
    EXPECT_EQ(to_south[0].link_states[0].psid, own.gossip->own_index());
    EXPECT_TRUE(peers.lists(id(1), id(5)).empty());

    // Both links to it go, with its node; nobody is told.
    peers.sent.clear();
    EXPECT_TRUE(own.gossip->remove_link(id(4)).empty());
    EXPECT_FALSE(own.gossip->get_idx(id(4)).has_value());
    EXPECT_EQ(own.gossip->links().size(), 3u);
    EXPECT_TRUE(peers.sent.empty());
  }
}

TEST(Gossip, ForwardsChangedLocatorsOnly) {
  Peers peers;
  auto& own = peers.add(1, WhatAmI::Peer);
  auto tb = peers.transport(own, id(2), WhatAmI::Peer);
  auto tc = peers.transport(own, id(3), WhatAmI::Router);
  ASSERT_TRUE(own.gossip->add_link(tb->handle(), Bound::South).has_value());
  ASSERT_TRUE(own.gossip->add_link(tc->handle(), Bound::South).has_value());
  auto b_says = [&](std::uint64_t sn, std::optional<std::vector<Locator>> locators, bool with_qid) {
    LinkState s;
    s.psid = 0;
    s.sn = sn;
    if (with_qid) s.qid = id(2);
    s.locators = std::move(locators);
    s.whatami = WhatAmI::Peer;
    peers.sent.clear();
    own.gossip->link_states({s}, id(2), WhatAmI::Peer);
  };
  b_says(1, std::vector{locator(2)}, true);
  EXPECT_EQ(peers.lists(id(1), id(3)).size(), 1u);  // known now (locators learnt): told once
  b_says(2, std::vector{locator(2)}, false);        // resolved through psid 0; same locators
  EXPECT_EQ(own.gossip->graph()[*own.gossip->get_idx(id(2))].sn, 2u);
  EXPECT_TRUE(peers.sent.empty());
  b_says(3, std::vector{locator(22)}, false);
  auto to_c = peers.lists(id(1), id(3));
  ASSERT_EQ(to_c.size(), 1u);
  EXPECT_EQ(to_c[0].link_states[0].qid, id(2));
  EXPECT_EQ(to_c[0].link_states[0].locators, std::vector{locator(22)});
  EXPECT_TRUE(to_c[0].link_states[0].links.empty());
  EXPECT_TRUE(peers.lists(id(1), id(2)).empty());
  b_says(3, std::vector{locator(23)}, false);  // stale
  EXPECT_TRUE(peers.sent.empty());

  // An entry without id whose psid was never learnt is dropped; the rest is processed; an
  // entry without role counts as a router.
  qurel::log::CaptureSink log;
  LinkState unknown;
  unknown.psid = std::uint64_t{1} << 40;
  unknown.sn = 1;
  LinkState self;
  self.psid = 1;
  self.sn = 1;
  self.qid = id(3);
  own.gossip->link_states({unknown, self}, id(3), WhatAmI::Router);
  EXPECT_TRUE(log.contains(fmt::format("Received LinkState from 3 with unknown node mapping {}", unknown.psid)));
  ASSERT_TRUE(own.gossip->get_idx(id(3)).has_value());
  EXPECT_EQ(own.gossip->graph()[*own.gossip->get_idx(id(3))].whatami, WhatAmI::Router);
}

// A neighbour reached by two links at once (a reconnection that overlapped its old transport):
// each list is learnt on the link it came on, and closing one link keeps the neighbour, whose
// later lists are still read with the numbering it gave on the other.
TEST(Gossip, ANeighbourOnTwoLinksKeepsItsNodeUntilTheLastGoes) {
  Peers peers;
  auto& own = peers.add(1, WhatAmI::Peer);
  auto old_link = peers.transport(own, id(2), WhatAmI::Peer);
  auto new_link = peers.transport(own, id(2), WhatAmI::Peer);
  auto other = peers.transport(own, id(3), WhatAmI::Peer);
  const std::optional<std::size_t> old_slot = own.gossip->add_link(old_link->handle(), Bound::North);
  const std::optional<std::size_t> new_slot = own.gossip->add_link(new_link->handle(), Bound::North);
  const std::optional<std::size_t> other_slot = own.gossip->add_link(other->handle(), Bound::North);
  ASSERT_TRUE(old_slot && new_slot && other_slot);
  auto b_says = [&](std::uint64_t sn, bool with_qid, std::optional<std::size_t> slot) {
    LinkState s;
    s.psid = 7;
    s.sn = sn;
    if (with_qid) s.qid = id(2);
    s.whatami = WhatAmI::Peer;
    own.gossip->link_states({s}, id(2), WhatAmI::Peer, slot);
  };
  auto sn_of_b = [&] { return own.gossip->graph()[*own.gossip->get_idx(id(2))].sn; };
  b_says(1, true, new_slot);
  own.gossip->remove_link_id(*other_slot, id(2));  // a slot of another neighbour: nothing
  own.gossip->remove_link_id(*old_slot, id(2));
  ASSERT_TRUE(own.gossip->get_idx(id(2)).has_value());
  EXPECT_EQ(own.gossip->links().size(), 2u);
  b_says(2, false, new_slot);
  EXPECT_EQ(sn_of_b(), 2u);
  {
    // A list on a slot that is gone, or that leads to another neighbour, is an unknown link.
    qurel::log::CaptureSink log;
    b_says(3, true, old_slot);
    b_says(3, true, other_slot);
    EXPECT_TRUE(log.contains("Received LinkStateList from unknown link"));
    EXPECT_EQ(sn_of_b(), 2u);
  }
  own.gossip->remove_link_id(*new_slot, id(2));
  EXPECT_FALSE(own.gossip->get_idx(id(2)).has_value());
  EXPECT_EQ(own.gossip->links().size(), 1u);
}

TEST(Gossip, ALineConnectsItsEndsByTheRule) {
  using config::AutoConnectStrategy;
  struct Row {
    const char* name;
    AutoConnectStrategy strategy;
    bool a_dials_c;
    bool c_dials_a;
  } rows[] = {{"always", AutoConnectStrategy::Always, true, true},
              {"greater-qid", AutoConnectStrategy::GreaterQid, false, true}};
  for (const auto& row : rows) {
    Peers peers;
    auto& a = peers.add(1, WhatAmI::Peer, rule(row.strategy, id(1)));
    auto& b = peers.add(2, WhatAmI::Peer);
    auto& c = peers.add(3, WhatAmI::Peer, rule(row.strategy, id(3)));
    peers.link(a, b, Bound::North);
    peers.link(b, c, Bound::South);
    peers.pump();
    ASSERT_TRUE(a.runtime->task_controller().terminate_all(std::chrono::seconds(30)));
    ASSERT_TRUE(c.runtime->task_controller().terminate_all(std::chrono::seconds(30)));
    auto dialled = [](const Peers::Member& m, const QurelIdProto& qid, const Locator& at) {
      for (const auto& [called, locators] : m.runtime->connect_calls()) {
        if (called == qid && locators == std::vector{at}) return true;
      }
      return false;
    };
    EXPECT_EQ(dialled(a, c.qid, locator(3)), row.a_dials_c) << row.name;
    EXPECT_EQ(dialled(c, a.qid, locator(1)), row.c_dials_a) << row.name;
    // b's lists about itself came over a transport to b: nobody dials it again.
    EXPECT_FALSE(dialled(a, b.qid, locator(2))) << row.name;
    EXPECT_FALSE(dialled(c, b.qid, locator(2))) << row.name;
  }
}

TEST(Gossip, ReleasesTheSendersStartUpConnector) {
  struct Row {
    const char* name;
    WhatAmI sender;
    bool wait_declares;
    bool linked;
    bool released;
  } rows[] = {{"router", WhatAmI::Router, true, true, true},
              {"peer, no wait for declares", WhatAmI::Peer, false, true, true},
              {"peer, waiting for declares", WhatAmI::Peer, true, true, false},
              {"unknown link", WhatAmI::Router, false, false, false}};
  for (const auto& row : rows) {
    Peers peers;
    auto& own = peers.add(1, WhatAmI::Peer, std::nullopt, row.wait_declares);
    own.start->add_peer_connector_qid(id(2));
    auto t = peers.transport(own, id(2), row.sender);
    if (row.linked) {
      ASSERT_TRUE(own.gossip->add_link(t->handle(), Bound::North).has_value());
    }
    LinkState s;
    s.psid = 0;
    s.sn = 1;
    s.qid = id(2);
    own.gossip->link_states({s}, id(2), row.sender);
    EXPECT_EQ(own.start->peer_connectors(), (std::vector{PeerConnector{.qid = id(2), .terminated = row.released}}))
        << row.name;
  }
}

TEST(Gossip, ConnectTaskLeavesExactlyOneTerminatedEntry) {
  struct Row {
    const char* name;
    bool already_connected;
    bool connects;
    std::vector<PeerConnector> entries;
  } rows[] = {{"already connected", true, true, {}},
              {"connect fails", false, false, {PeerConnector{.qid = id(9), .terminated = true}}},
              {"connect succeeds", false, true, {PeerConnector{.qid = id(9), .terminated = true}}}};
  for (const auto& row : rows) {
    Peers peers;
    auto& own = peers.add(1, WhatAmI::Peer, rule(config::AutoConnectStrategy::Always, id(1)));
    auto tb = peers.transport(own, id(2), WhatAmI::Peer);
    ASSERT_TRUE(own.gossip->add_link(tb->handle(), Bound::North).has_value());
    auto t9 = peers.transport(own, id(9), WhatAmI::Peer);
    if (row.already_connected) own.runtime->add_transport(id(9), t9->handle());
    own.runtime->on_connect_peer([&](const QurelIdProto&, const std::vector<Locator>&) { return row.connects; });
    LinkState s;  // B tells of node 9
    s.psid = 5;
    s.sn = 1;
    s.qid = id(9);
    s.whatami = WhatAmI::Peer;
    s.locators = std::vector{locator(9)};
    own.gossip->link_states({s}, id(2), WhatAmI::Router);
    ASSERT_TRUE(own.runtime->task_controller().terminate_all(std::chrono::seconds(30)));
    std::vector<PeerConnector> entries = own.start->peer_connectors();
    std::erase_if(entries, [](const PeerConnector& c) { return c.qid == id(2); });  // B's own, released
    EXPECT_EQ(entries, row.entries) << row.name;
    EXPECT_EQ(own.runtime->connect_calls().size(), row.already_connected ? 0u : 1u) << row.name;
  }
}

TEST(Gossip, AClosedTransportAddsNoLink) {
  Peers peers;
  auto& own = peers.add(1, WhatAmI::Peer);
  FakeTransportOptions options;
  options.qid = id(2);
  auto transport = FakeTransportUnicast::open(std::move(options));
  auto handle = transport->handle();
  transport->close_now(0);
  transport.reset();
  EXPECT_EQ(own.gossip->add_link(handle, Bound::South), std::nullopt);
  EXPECT_TRUE(own.gossip->links().empty());
  EXPECT_FALSE(own.gossip->get_idx(id(2)).has_value());
}

}  // namespace
}  // namespace qurel::net_protocol::gossip_test
