// Multicast transports on real groups. Run only through run_in_netns.sh: every case checks
// that the process sits in a namespace whose only interface is the loopback one, and is
// skipped otherwise, so no datagram reaches the machine's real interfaces.
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/config/config.hpp>
#include <qurel/links/net.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/test_support/eventually.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport_test/fake_group_link.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "manager.hpp"
#include "multicast/transport.hpp"

namespace qurel::transport::multicast_netns_tests {

using namespace std::chrono_literals;
using transport_test::block_on_net;

bool only_loopback() {
  const auto interfaces = links::net::read_interfaces();
  return interfaces && interfaces->size() == 1 && interfaces->front().name == "lo";
}

protocol::EndPoint ep(std::string_view text) { return protocol::EndPoint::from_str(text).value(); }

// Hands out a recording handler per peer learnt and keeps them, in order, with the peer.
class GroupHandler final : public TransportMulticastEventHandler {
 public:
  QResult<std::shared_ptr<TransportPeerEventHandler>> new_peer(const TransportPeer& peer) override {
    if (refuse_peers) return std::unexpected(QError("peer refused"));
    auto handler = std::make_shared<transport_test::RecordingPeerHandler>();
    std::lock_guard lock(mutex_);
    peers_.emplace_back(peer, handler);
    return handler;
  }
  void closed() override {
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : peers_) peers_closed_before_group += entry.second->closed_count();
    }
    ++closed_count;
  }

  // The handlers given for `qid`, oldest first.
  std::vector<std::shared_ptr<transport_test::RecordingPeerHandler>> handlers_of(const protocol::QurelIdProto& qid) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<transport_test::RecordingPeerHandler>> out;
    for (const auto& [peer, handler] : peers_) {
      if (peer.qid == qid) out.push_back(handler);
    }
    return out;
  }
  std::vector<TransportPeer> announced() const {
    std::lock_guard lock(mutex_);
    std::vector<TransportPeer> out;
    for (const auto& entry : peers_) out.push_back(entry.first);
    return out;
  }

  std::atomic<int> closed_count{0};
  std::atomic<bool> refuse_peers{false};
  // How many of its peers had been told `closed` when the group was.
  std::atomic<int> peers_closed_before_group{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<TransportPeer, std::shared_ptr<transport_test::RecordingPeerHandler>>> peers_;
};

// Hands out a GroupHandler per group (or fails, when told to) and keeps the handles.
class GroupEventHandler final : public TransportEventHandler {
 public:
  QResult<std::shared_ptr<TransportPeerEventHandler>> new_unicast(const TransportPeer&,
                                                                  const TransportUnicast&) override {
    return std::unexpected(QError("no unicast in these tests"));
  }
  QResult<std::shared_ptr<TransportMulticastEventHandler>> new_multicast(const TransportMulticast& transport) override {
    std::lock_guard lock(mutex_);
    announced_.push_back(transport);
    if (refuse_) return std::unexpected(QError("group refused"));
    groups_.push_back(std::make_shared<GroupHandler>());
    return groups_.back();
  }
  void refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  std::vector<TransportMulticast> announced() const {
    std::lock_guard lock(mutex_);
    return announced_;
  }
  // The handler of the i-th group announced.
  std::shared_ptr<GroupHandler> group(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < groups_.size() ? groups_[i] : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::vector<TransportMulticast> announced_;
  std::vector<std::shared_ptr<GroupHandler>> groups_;
};

// A plain socket in the group, as another host would have.
class GroupReader {
 public:
  GroupReader(asio::io_context& io, std::uint16_t port) : socket_(io) {
    socket_.open(asio::ip::udp::v4());
    socket_.set_option(asio::ip::udp::socket::reuse_address(true));
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port));
    socket_.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.224")));
  }
  // The next datagram, or nothing within `limit`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = 5s) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> data(65536);
    asio::ip::udp::endpoint from;
    data.resize(socket_.receive_from(asio::buffer(data), from));
    return data;
  }

 private:
  asio::ip::udp::socket socket_;
};

class MulticastGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!only_loopback()) {
      GTEST_SKIP() << "needs a network namespace with only the loopback interface (run_in_netns.sh)";
    }
    asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    port_ = probe.local_endpoint().port();
    group_ = fmt::format("udp/224.0.0.224:{}", port_);
  }
  void TearDown() override {
    for (const TransportManager& manager : managers_) block_on_net(manager.close());
  }

  TransportManager manager(std::shared_ptr<GroupEventHandler> handler, std::chrono::milliseconds join_interval = 2500ms,
                           const std::function<void(config::Config&)>& tune = {}) {
    config::Config c;
    c.transport.shared_memory.enabled = false;
    c.transport.multicast.join_interval = static_cast<std::uint64_t>(join_interval.count());
    if (tune) tune(c);
    const config::ExpandedConfig expanded = std::move(c).expanded();
    auto builder = block_on_net(TransportManagerBuilder::from_config(expanded)).value();
    builder.values().accept_links = false;
    managers_.push_back(std::move(builder).build(std::move(handler)).value());
    return managers_.back();
  }

  asio::io_context io_;
  std::uint16_t port_ = 0;
  std::string group_;
  std::vector<TransportManager> managers_;
};

TEST_F(MulticastGroup, ListeningOpensOneTransportPerGroup) {
  auto handler = std::make_shared<GroupEventHandler>();
  const TransportManager m = manager(handler);
  const protocol::Locator listened = block_on_net(m.add_listener(ep(group_))).value();
  EXPECT_EQ(listened.as_str(), group_);
  EXPECT_EQ(m.get_locators(), std::vector<protocol::Locator>{listened});
  const std::vector<TransportMulticast> transports = m.get_transports_multicast_blocking();
  ASSERT_EQ(transports.size(), 1u);
  EXPECT_EQ(transports[0].get_link().value().group, listened);
  ASSERT_EQ(handler->announced().size(), 1u);
  EXPECT_EQ(handler->announced()[0], transports[0]);

  const QResult<protocol::Locator> again = block_on_net(m.add_listener(ep(group_)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), fmt::format("A Multicast transport on {} already exist!", group_));
  EXPECT_TRUE(again.error().is<TransportExists>());
  EXPECT_EQ(block_on_net(m.get_locators_multicast()).size(), 1u);
  EXPECT_EQ(handler->announced().size(), 1u);

  // The manager's close ends every group transport.
  block_on_net(m.close());
  EXPECT_TRUE(m.get_transports_multicast_blocking().empty());
  EXPECT_EQ(transports[0].to_string(), "Transport multicast closed");
}

TEST_F(MulticastGroup, AGroupTheRuntimeRefusesIsNotKept) {
  auto handler = std::make_shared<GroupEventHandler>();
  const TransportManager m = manager(handler);
  handler->refuse(true);
  const QResult<TransportMulticast> refused = block_on_net(m.open_transport_multicast(ep(group_)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "group refused");
  EXPECT_TRUE(m.get_transports_multicast_blocking().empty());
  ASSERT_EQ(handler->announced().size(), 1u);
  EXPECT_EQ(handler->announced()[0].to_string(), "Transport multicast closed");
  // The group can be opened again.
  handler->refuse(false);
  EXPECT_TRUE(block_on_net(m.open_transport_multicast(ep(group_))).has_value());
  EXPECT_EQ(m.get_transports_multicast_blocking().size(), 1u);
}

// Both nodes of one group announce themselves at once, and a node's first frame carries the
// number its Join announced.
TEST_F(MulticastGroup, TwoNodesAnnounceThemselvesAndTheirFirstNumbers) {
  GroupReader reader(io_, port_);
  const TransportManager a = manager(std::make_shared<GroupEventHandler>(), 60s);
  const TransportManager b = manager(std::make_shared<GroupEventHandler>(), 60s);
  ASSERT_NE(TransportManagerAccess::config(a).qid, TransportManagerAccess::config(b).qid);
  const TransportMulticast a_group = block_on_net(a.open_transport_multicast(ep(group_))).value();
  ASSERT_TRUE(block_on_net(b.open_transport_multicast(ep(group_))).has_value());

  std::vector<message::Join> joins;
  while (joins.size() < 2) {
    std::optional<std::vector<std::uint8_t>> datagram = reader.receive();
    ASSERT_TRUE(datagram.has_value()) << "Joins received: " << joins.size();
    std::vector<message::Join> got = transport_test::joins_in({*datagram});
    joins.insert(joins.end(), got.begin(), got.end());
  }
  std::vector<protocol::QurelIdProto> qids{joins[0].qid, joins[1].qid};
  EXPECT_TRUE(std::find(qids.begin(), qids.end(), TransportManagerAccess::config(a).qid) != qids.end());
  EXPECT_TRUE(std::find(qids.begin(), qids.end(), TransportManagerAccess::config(b).qid) != qids.end());
  const message::Join& a_join = joins[0].qid == TransportManagerAccess::config(a).qid ? joins[0] : joins[1];
  // The UDP link's MTU is above the group limit.
  EXPECT_EQ(a_join.batch_size, kMulticastMaxBatchSize);
  EXPECT_FALSE(a_join.ext_qos.has_value());

  message::NetworkMessage msg = transport_test::push(32);
  const QResult<bool> scheduled = a_group.schedule(msg);
  ASSERT_TRUE(scheduled.has_value() && *scheduled);
  std::optional<message::Frame> frame;
  while (!frame) {
    std::optional<std::vector<std::uint8_t>> datagram = reader.receive();
    ASSERT_TRUE(datagram.has_value());
    auto messages = transport_test::decode_datagram(*datagram);
    ASSERT_TRUE(messages.has_value());
    for (auto& m : *messages) {
      if (auto* f = std::get_if<message::Frame>(&m.body)) frame = std::move(*f);
    }
  }
  EXPECT_EQ(frame->reliability, protocol::Reliability::Reliable);
  EXPECT_EQ(frame->sn, a_join.next_sn.reliable);
}

// ---- reception: crafted datagrams from plain sockets, as other hosts would send them ----

using message::PrioritySn;
using message::TransportMessage;
using protocol::Priority;
using protocol::Reliability;

// A plain socket on 127.0.0.1 that sends crafted datagrams into the group.
class Injector {
 public:
  Injector(asio::io_context& io, std::uint16_t group_port)
      : socket_(io), group_(asio::ip::make_address_v4("224.0.0.224"), group_port) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  }
  // How the group's receivers see this sender.
  std::string locator() const { return fmt::format("udp/127.0.0.1:{}", socket_.local_endpoint().port()); }

  void send(const std::vector<TransportMessage>& messages) {
    std::vector<std::uint8_t> out;
    buffers::VecWriter writer(out);
    for (const TransportMessage& msg : messages) ASSERT_TRUE(codec::write_transport_message(writer, msg).has_value());
    send_bytes(out);
  }
  void send_bytes(const std::vector<std::uint8_t>& bytes) { socket_.send_to(asio::buffer(bytes), group_); }

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint group_;
};

// 5 s unless a test gives its own patience.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = 5s) {
  return test_support::eventually(done, patience);
}

// A Frame with one Push whose payload is 8 bytes of `fill`.
TransportMessage frame(std::uint32_t sn, std::uint8_t fill, Priority priority = Priority::Data,
                       Reliability reliability = Reliability::Reliable) {
  return TransportMessage{message::Frame{reliability, sn, priority,
                                         {transport_test::push(8, reliability, message::QoSType::default_qos(), fill)}}};
}

// The first payload byte of every message `handler` received, in order.
std::vector<std::uint8_t> fills(const transport_test::RecordingPeerHandler& handler) {
  std::vector<std::uint8_t> out;
  for (const message::NetworkMessage& msg : handler.messages()) out.push_back(transport_test::push_payload(msg).at(0));
  return out;
}

// One node in the group, with its group handler, and the debug lines of the process.
class GroupReception : public MulticastGroup {
 protected:
  void SetUp() override {
    MulticastGroup::SetUp();
    if (IsSkipped()) return;
    log::set_filter("trace");
    sink_ = std::make_unique<log::CaptureSink>();
  }
  void TearDown() override {
    MulticastGroup::TearDown();
    sink_.reset();
    log::reload_filter_from_env();
  }

  void open(const std::function<void(config::Config&)>& tune = {}) {
    events_ = std::make_shared<GroupEventHandler>();
    node_ = manager(events_, 60s, tune);
    group_handle_ = block_on_net(node_->open_transport_multicast(ep(group_))).value();
    group_handler_ = events_->group(0);
    ASSERT_NE(group_handler_, nullptr);
  }

  message::Join join(std::string_view qid, PrioritySn next, std::chrono::nanoseconds lease = 60s) const {
    return message::Join{.version = TransportManagerAccess::config(*node_).version,
                         .whatami = protocol::WhatAmI::Router,
                         .qid = transport_test::id(qid),
                         .resolution = TransportManagerAccess::config(*node_).resolution,
                         .batch_size = kMulticastMaxBatchSize,
                         .lease = lease,
                         .next_sn = next,
                         .ext_patch = 1};
  }

  std::size_t peer_count() const { return group_handle_.get_peers().value().size(); }
  // The current handler of the peer `qid`, once it is learnt.
  std::shared_ptr<transport_test::RecordingPeerHandler> learnt(std::string_view qid, std::size_t nth = 1) {
    std::vector<std::shared_ptr<transport_test::RecordingPeerHandler>> got;
    eventually([&] {
      got = group_handler_->handlers_of(transport_test::id(qid));
      return got.size() >= nth;
    });
    return got.size() >= nth ? got[nth - 1] : nullptr;
  }
  // Sends the Join of `qid` from `sender` and waits until it is learnt.
  std::shared_ptr<transport_test::RecordingPeerHandler> joined(Injector& sender, std::string_view qid, PrioritySn next) {
    sender.send({TransportMessage{join(qid, next)}});
    return learnt(qid);
  }
  bool logged(const std::string& text) {
    return eventually([&] { return sink_->contains(text); });
  }
  std::string own() const { return fmt::format("{}", TransportManagerAccess::config(*node_).qid); }

  std::shared_ptr<GroupEventHandler> events_;
  std::optional<TransportManager> node_;
  TransportMulticast group_handle_;
  std::shared_ptr<GroupHandler> group_handler_;
  std::unique_ptr<log::CaptureSink> sink_;
};

// Rows: the default resolution, and a non-default one that both nodes share (their Joins
// announce it, so they pair and their numbers wrap at the announced mask).
class MulticastGroupResolution : public MulticastGroup, public ::testing::WithParamInterface<protocol::Bits> {};

TEST_P(MulticastGroupResolution, TwoNodesLearnEachOtherByJoinAndExchangeMessages) {
  const protocol::Bits bits = GetParam();
  const auto tune = [bits](config::Config& c) { c.transport.link.tx.sequence_number_resolution = bits; };
  auto a_events = std::make_shared<GroupEventHandler>();
  auto b_events = std::make_shared<GroupEventHandler>();
  const TransportManager a = manager(a_events, 200ms, tune);
  const TransportManager b = manager(b_events, 200ms, tune);
  ASSERT_EQ(TransportManagerAccess::config(a).resolution.get(protocol::Resolution::Field::FrameSN), bits);
  const TransportMulticast a_group = block_on_net(a.open_transport_multicast(ep(group_))).value();
  const TransportMulticast b_group = block_on_net(b.open_transport_multicast(ep(group_))).value();
  const auto knows = [](const TransportMulticast& group, const protocol::QurelIdProto& qid) {
    const std::vector<TransportPeer> peers = group.get_peers().value();
    return std::any_of(peers.begin(), peers.end(), [&](const TransportPeer& p) { return p.qid == qid; });
  };
  ASSERT_TRUE(eventually([&] { return knows(a_group, TransportManagerAccess::config(b).qid) && knows(b_group, TransportManagerAccess::config(a).qid); }));
  // A node does not learn itself from its own datagrams.
  EXPECT_FALSE(knows(a_group, TransportManagerAccess::config(a).qid));

  message::NetworkMessage from_a = transport_test::push(16, Reliability::Reliable, message::QoSType::default_qos(), 0x11);
  message::NetworkMessage from_b = transport_test::push(16, Reliability::Reliable, message::QoSType::default_qos(), 0x22);
  ASSERT_TRUE(a_group.schedule(from_a).value());
  ASSERT_TRUE(b_group.schedule(from_b).value());
  const auto a_at_b = b_events->group(0)->handlers_of(TransportManagerAccess::config(a).qid);
  const auto b_at_a = a_events->group(0)->handlers_of(TransportManagerAccess::config(b).qid);
  ASSERT_EQ(a_at_b.size(), 1u);
  ASSERT_EQ(b_at_a.size(), 1u);
  ASSERT_TRUE(a_at_b[0]->wait_messages(1));
  ASSERT_TRUE(b_at_a[0]->wait_messages(1));
  EXPECT_EQ(fills(*a_at_b[0]), std::vector<std::uint8_t>{0x11});
  EXPECT_EQ(fills(*b_at_a[0]), std::vector<std::uint8_t>{0x22});
}

INSTANTIATE_TEST_SUITE_P(Resolutions, MulticastGroupResolution, ::testing::Values(protocol::Bits::U32, protocol::Bits::U16),
                         [](const ::testing::TestParamInfo<protocol::Bits>& info) {
                           return info.param == protocol::Bits::U32 ? std::string("Default32") : std::string("Shared16");
                         });

TEST_F(GroupReception, ACloseRemovesOnlyItsSenderAtOnceAndTheRestOfTheBatchIsHandled) {
  open();
  Injector x(io_, port_);
  Injector y(io_, port_);
  x.send({TransportMessage{join("a1", {100, 100})}});
  y.send({TransportMessage{join("b2", {500, 500})}});
  auto x_first = learnt("a1");
  auto y_handler = learnt("b2");
  ASSERT_NE(x_first, nullptr);
  ASSERT_NE(y_handler, nullptr);
  ASSERT_TRUE(eventually([&] { return peer_count() == 2; }));

  // The Join after the Close comes from an unknown sender again, and is handled.
  x.send({TransportMessage{message::Close{message::close_reason::kGeneric, false}},
          TransportMessage{join("a1", {300, 300})}});
  ASSERT_TRUE(x_first->wait_closed());
  auto x_again = learnt("a1", 2);
  ASSERT_NE(x_again, nullptr);
  EXPECT_TRUE(logged(fmt::format("Peer a1/router/{} has left multicast {} with reason: 0", x.locator(), group_)));

  // The new peer starts from the numbers of its new Join; the other peer is untouched.
  x.send({frame(300, 0x31)});
  y.send({frame(500, 0x51)});
  ASSERT_TRUE(x_again->wait_messages(1));
  ASSERT_TRUE(y_handler->wait_messages(1));
  EXPECT_EQ(fills(*x_again), std::vector<std::uint8_t>{0x31});
  EXPECT_EQ(x_first->closed_count(), 1);
  EXPECT_EQ(y_handler->closed_count(), 0);
  EXPECT_EQ(peer_count(), 2u);
}

TEST_F(GroupReception, APeerIsKeptByItsTrafficAndExpiresBetweenOneAndTwoLeasesAfterItStops) {
  open();
  Injector x(io_, port_);
  // The peer is kept only while this thread sends within every lease, and is let go at the
  // lease task's next ticks: a loaded machine (a sanitized suite at twice the cores) holds
  // either back by some hundred milliseconds, so a lease far above the gap between sends,
  // and room of half a lease for a late tick.
  constexpr auto lease = 1000ms;
  constexpr auto gap = 100ms;
  const message::Join x_join = join("a1", {100, 100}, lease);
  x.send({TransportMessage{x_join}});
  auto handler = learnt("a1");
  ASSERT_NE(handler, nullptr);
  // KeepAlives and repeated Joins, each within a lease, for three leases.
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 3 * lease / gap; ++i) {
    std::this_thread::sleep_for(gap);
    if (i % 2 == 0) {
      x.send({TransportMessage{message::KeepAlive{}}});
    } else {
      x.send({TransportMessage{x_join}});
    }
    last = std::chrono::steady_clock::now();
  }
  EXPECT_EQ(handler->closed_count(), 0);
  EXPECT_EQ(peer_count(), 1u);
  EXPECT_EQ(group_handler_->handlers_of(transport_test::id("a1")).size(), 1u);

  ASSERT_TRUE(handler->wait_closed(2 * lease + lease / 2 + 1s));
  const auto silent_for = std::chrono::steady_clock::now() - last;
  EXPECT_GE(silent_for, lease);
  // Two leases, plus room for a loaded machine to run the lease task late.
  EXPECT_LE(silent_for, 2 * lease + lease / 2);
  EXPECT_TRUE(logged(fmt::format("Peer a1/router/{} has left multicast {} with reason: 5", x.locator(), group_)));
  EXPECT_EQ(peer_count(), 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handler->closed_count(), 1);
}

TEST_F(GroupReception, JoinsThatFailACheckAreIgnoredWithTheirReason) {
  open([](config::Config& c) { c.transport.multicast.max_sessions = 2; });
  Injector first(io_, port_);
  first.send({TransportMessage{join("c1", {1, 1})}});
  ASSERT_NE(learnt("c1"), nullptr);
  // Its handler is made before the group lists the peer: the counts below start once it does.
  ASSERT_TRUE(eventually([&] { return peer_count() == 1; }));

  const std::uint8_t version = TransportManagerAccess::config(*node_).version;
  struct Case {
    std::string_view name;
    std::function<void(message::Join&)> change;
    std::string reason;
    // Fill the group up to its limit first.
    bool full = false;
  };
  const std::vector<Case> cases = {
      {"version", [&](message::Join& j) { j.version = version - 1; },
       fmt::format("Unsupported version: {}. Expected: {}.", version - 1, version)},
      {"resolution", [](message::Join& j) { j.resolution = protocol::Resolution::from_u8(0x09); },
       "Unsupported SN resolution: 9. Expected: 10."},
      {"batch size", [](message::Join& j) { j.batch_size = 1024; }, "Unsupported Batch Size: 1024. Expected: 8192."},
      {"qos", [](message::Join& j) { j.ext_qos.emplace(); }, "QoS is not supported."},
      {"numbers", [](message::Join& j) { j.next_sn = {0x10000001, 0}; },
       "Next SN outside the resolution: [(reliable: 268435457, best_effort: 0)]."},
      {"max sessions", [](message::Join&) {}, "Max sessions reached: 2.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.full) {
      // Mask + 1, as a sender whose generator just wrapped announces it, means 0.
      Injector second(io_, port_);
      second.send({TransportMessage{join("c2", {0x10000000, 0})}});
      auto second_handler = learnt("c2");
      ASSERT_NE(second_handler, nullptr);
      second.send({frame(0, 0x0C)});
      ASSERT_TRUE(second_handler->wait_messages(1));
      ASSERT_TRUE(eventually([&] { return peer_count() == 2; }));
    }
    const std::size_t peers_before = peer_count();
    const std::size_t announced_before = group_handler_->announced().size();
    Injector sender(io_, port_);
    message::Join j = join("d4", {7, 7});
    c.change(j);
    sender.send({TransportMessage{j}});
    EXPECT_TRUE(logged(fmt::format("Ignoring Join on {} from peer: d4. {}", sender.locator(), c.reason)));
    EXPECT_EQ(peer_count(), peers_before);
    EXPECT_EQ(group_handler_->announced().size(), announced_before);
  }
}

TEST_F(GroupReception, FramesAheadByUpToHalfTheSpaceAreDeliveredOthersDropped) {
  open();
  Injector x(io_, port_);
  auto handler = joined(x, "a1", {100, 200});
  ASSERT_NE(handler, nullptr);
  constexpr std::uint32_t mask = 0x0FFFFFFF;
  constexpr std::uint32_t half = mask >> 1;
  // Ahead by exactly half the space is taken; by one more (the number 99 again) it is not.
  constexpr std::uint32_t too_far = (100 + half + half + 1) & mask;
  x.send({frame(100, 1), frame(100, 2), frame(99, 3), frame(100 + half, 4), frame(too_far, 5),
          frame(200, 6, Priority::Data, Reliability::BestEffort)});
  ASSERT_TRUE(handler->wait_messages(3));
  const std::string dropped = fmt::format("Transport: {}. Frame with invalid SN dropped: {{}}. Expected: {{}}.", own());
  EXPECT_TRUE(logged(fmt::format(fmt::runtime(dropped), 100, 101)));
  EXPECT_TRUE(logged(fmt::format(fmt::runtime(dropped), 99, 101)));
  EXPECT_TRUE(logged(fmt::format(fmt::runtime(dropped), too_far, 100 + half + 1)));
  // The end of the batch was reached: nothing further arrives.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fills(*handler), (std::vector<std::uint8_t>{1, 4, 6}));
}

TEST_F(GroupReception, FragmentMarkersStartAndDropAMessage) {
  open();
  Injector x(io_, port_);
  auto handler = joined(x, "a1", {10, 10});
  ASSERT_NE(handler, nullptr);
  const auto bytes_of = [](std::uint8_t fill) {
    std::vector<std::uint8_t> out;
    buffers::VecWriter writer(out);
    const message::NetworkMessage msg = transport_test::push(64, Reliability::Reliable, message::QoSType::default_qos(), fill);
    EXPECT_TRUE(codec::write_network_message(writer, message::NetworkMessageRef(msg)).has_value());
    return out;
  };
  // A fragment's payload runs to the end of its datagram: one fragment per datagram.
  const auto fragment = [&](std::uint32_t sn, std::span<const std::uint8_t> payload, bool more, bool first,
                            bool drop = false) {
    x.send({TransportMessage{message::Fragment{Reliability::Reliable, more, sn, Priority::Data, first, drop,
                                               buffers::QSlice::copy_of(payload)}}});
  };
  const std::vector<std::uint8_t> m7 = bytes_of(7);
  const std::vector<std::uint8_t> m8 = bytes_of(8);
  const std::vector<std::uint8_t> m9 = bytes_of(9);
  const auto head = [](const std::vector<std::uint8_t>& m) { return std::span(m).first(20); };
  const auto rest = [](const std::vector<std::uint8_t>& m) { return std::span(m).subspan(20); };

  fragment(10, rest(m7), true, false);  // a middle fragment first: dropped
  fragment(11, head(m8), true, true);
  fragment(12, rest(m8), false, false);  // m8 complete
  fragment(13, head(m7), true, true);
  fragment(14, {}, true, false, true);  // drop: empties the reassembly
  fragment(15, rest(m7), false, false);  // no start before it: dropped
  fragment(16, head(m9), true, true);
  fragment(17, rest(m9), false, false);  // m9 complete
  ASSERT_TRUE(handler->wait_messages(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fills(*handler), (std::vector<std::uint8_t>{8, 9}));
  for (const message::NetworkMessage& msg : handler->messages()) EXPECT_EQ(transport_test::push_payload(msg).size(), 64u);
  EXPECT_TRUE(logged(fmt::format("Transport: {}. First fragment received without start marker.", own())));
}

TEST_F(GroupReception, BadInputFromAPeerLeavesTheTransportAndTheOtherPeersUp) {
  open();
  Injector x(io_, port_);
  Injector y(io_, port_);
  std::uint32_t x_sn = 100;
  std::uint32_t y_sn = 500;
  x.send({TransportMessage{join("a1", {x_sn, 0})}});
  y.send({TransportMessage{join("b2", {y_sn, 0})}});
  ASSERT_NE(learnt("a1"), nullptr);
  auto y_handler = learnt("b2");
  ASSERT_NE(y_handler, nullptr);

  struct Case {
    std::string_view name;
    std::function<void()> send;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"undecodable bytes", [&] { x.send_bytes({0x1F, 0xFF, 0xFF, 0x07, 0x42}); },
       fmt::format("{}: decoding error", x.locator())},
      {"priority without QoS", [&] { x.send({frame(x_sn, 0xEE, Priority::Control)}); },
       fmt::format("Transport: {}. Peer: a1. Unknown priority: Control.", own())},
      {"number outside the resolution", [&] { x.send({frame(0x10000000, 0xEE)}); },
       "The sequence number value must be smaller than the resolution"},
      {"shared-memory references without shared memory",
       [&] {
         // Taken in order (its number is used), but its bytes are no payload.
         TransportMessage marked = frame(x_sn++, 0xEE);
         message::Push& push = std::get<message::Push>(std::get<message::Frame>(marked.body).payload.at(0).body);
         std::get<message::Put>(push.payload).ext_shm = true;
         x.send({marked});
       },
       "Error receiving SHM buffer: shared memory was not negotiated with this peer"},
      {"inconsistent Join", [&] { x.send({TransportMessage{join("a1", {x_sn, 0}, 30s)}}); },
       fmt::format("Ignoring Join on {} of peer: a1. Inconsistent parameters.", x.locator())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t learnt_before = group_handler_->handlers_of(transport_test::id("a1")).size();
    c.send();
    EXPECT_TRUE(logged(c.logged));
    const bool relearnt = c.name == "inconsistent Join";
    if (relearnt) {
      ASSERT_NE(learnt("a1", learnt_before + 1), nullptr);
    }
    // Both senders still deliver; an inconsistent sender was removed and learnt again from
    // that same Join, which an unknown sender may send.
    x.send({frame(x_sn, static_cast<std::uint8_t>(x_sn))});
    y.send({frame(y_sn, static_cast<std::uint8_t>(y_sn))});
    const auto x_handlers = group_handler_->handlers_of(transport_test::id("a1"));
    ASSERT_FALSE(x_handlers.empty());
    auto x_handler = x_handlers.back();
    ASSERT_TRUE(eventually([&] {
      const auto got = fills(*x_handler);
      return !got.empty() && got.back() == static_cast<std::uint8_t>(x_sn);
    })) << "sender a1 no longer delivers";
    ASSERT_TRUE(eventually([&] {
      const auto got = fills(*y_handler);
      return !got.empty() && got.back() == static_cast<std::uint8_t>(y_sn);
    })) << "sender b2 no longer delivers";
    if (relearnt) {
      EXPECT_EQ(x_handlers.size(), learnt_before + 1);
      EXPECT_EQ(x_handlers.front()->closed_count(), 1);
    } else {
      EXPECT_EQ(x_handlers.size(), learnt_before);
    }
    ++x_sn;
    ++y_sn;
  }
  // Nothing of the bad input reached a handler.
  for (const auto& handler : group_handler_->handlers_of(transport_test::id("a1"))) {
    const std::vector<std::uint8_t> got = fills(*handler);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0xEE), 0);
  }
  EXPECT_EQ(node_->get_transports_multicast_blocking().size(), 1u);
  EXPECT_EQ(y_handler->closed_count(), 0);
  EXPECT_FALSE(sink_->contains("RX task failed"));
}

TEST_F(GroupReception, AQosGroupDeliversEveryPriorityOfAPeerWithoutQos) {
  open([](config::Config& c) { c.transport.multicast.qos.enabled = true; });
  ASSERT_TRUE(group_handle_.is_qos().value());
  Injector plain(io_, port_);
  Injector qos(io_, port_);
  plain.send({TransportMessage{join("a1", {50, 0})}});
  message::Join with_qos = join("b2", {0, 0});
  with_qos.ext_qos.emplace();
  for (auto& pair : *with_qos.ext_qos) pair = PrioritySn{20, 0};
  qos.send({TransportMessage{with_qos}});
  auto plain_handler = learnt("a1");
  auto qos_handler = learnt("b2");
  ASSERT_NE(plain_handler, nullptr);
  ASSERT_NE(qos_handler, nullptr);

  // One channel for every priority of the peer without QoS; one per priority for the other.
  plain.send({frame(50, 1, Priority::Control), frame(51, 2, Priority::Data), frame(52, 3, Priority::Background)});
  qos.send({frame(20, 4, Priority::Control), frame(20, 5, Priority::Background), frame(20, 6, Priority::Background)});
  ASSERT_TRUE(plain_handler->wait_messages(3));
  ASSERT_TRUE(qos_handler->wait_messages(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fills(*plain_handler), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(fills(*qos_handler), (std::vector<std::uint8_t>{4, 5}));
}

TEST_F(GroupReception, AReceiveBufferSizeBelowTheMtuFallsBackToOneBuffer) {
  open([](config::Config& c) { c.transport.link.rx.buffer_size = 1000; });
  EXPECT_TRUE(logged("RX configured buffer of 1000 bytes is too small for "));
  EXPECT_TRUE(sink_->contains(" that has an MTU of 8192 bytes. Defaulting to 8192 bytes for RX buffer."));
  // The handler keeps every message, and with it the buffer it was read into: the later
  // datagrams are read into fresh buffers, never over the one still held.
  Injector x(io_, port_);
  auto handler = joined(x, "a1", {1, 1});
  ASSERT_NE(handler, nullptr);
  for (std::uint8_t i = 1; i <= 3; ++i) x.send({frame(i, i)});
  ASSERT_TRUE(handler->wait_messages(3));
  EXPECT_EQ(fills(*handler), (std::vector<std::uint8_t>{1, 2, 3}));
  for (const message::NetworkMessage& msg : handler->messages()) {
    const std::vector<std::uint8_t> payload = transport_test::push_payload(msg);
    EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [&](std::uint8_t b) { return b == payload[0]; }));
  }
}

// Only local failures end a group transport: the runtime refusing a peer, or a peer's
// handler failing a message.
TEST_F(GroupReception, ALocalRefusalEndsTheTransport) {
  struct Case {
    std::string_view name;
    bool refuse_peer;
    std::string error;
  };
  const std::vector<Case> cases = {{"group handler", true, "peer refused"}, {"peer handler", false, "handler failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    group_handler_->refuse_peers = c.refuse_peer;
    Injector x(io_, port_);
    x.send({TransportMessage{join("a1", {1, 1})}});
    if (!c.refuse_peer) {
      auto handler = learnt("a1");
      ASSERT_NE(handler, nullptr);
      handler->fail_with(QError(c.error));
      x.send({frame(1, 1)});
    }
    EXPECT_TRUE(logged(fmt::format("RX task failed: {}", c.error)));
    EXPECT_TRUE(eventually([&] { return node_->get_transports_multicast_blocking().empty(); }));
    // The group's handler hears of the end once, when the deletion has closed the link.
    EXPECT_TRUE(eventually([&] { return group_handler_->closed_count == 1; }));
  }
}

// The manager's close puts a Close on the group: the other node drops this one at once
// (long before its lease), this node's group hears `closed` before its peers do, and the
// group port is free afterwards.
TEST_F(MulticastGroup, ClosingTheManagerSendsACloseAndFreesTheGroupPort) {
  auto a_events = std::make_shared<GroupEventHandler>();
  auto b_events = std::make_shared<GroupEventHandler>();
  const TransportManager a = manager(a_events, 200ms);
  const TransportManager b = manager(b_events, 200ms);
  {
    GroupReader reader(io_, port_);
    const TransportMulticast a_group = block_on_net(a.open_transport_multicast(ep(group_))).value();
    ASSERT_TRUE(block_on_net(b.open_transport_multicast(ep(group_))).has_value());
    std::shared_ptr<transport_test::RecordingPeerHandler> a_at_b;
    std::shared_ptr<transport_test::RecordingPeerHandler> b_at_a;
    ASSERT_TRUE(eventually([&] {
      const auto at_b = b_events->group(0)->handlers_of(TransportManagerAccess::config(a).qid);
      const auto at_a = a_events->group(0)->handlers_of(TransportManagerAccess::config(b).qid);
      if (at_b.empty() || at_a.empty()) return false;
      a_at_b = at_b[0];
      b_at_a = at_a[0];
      return true;
    }));

    block_on_net(a.close());
    // The default lease is 10 s: only the Close explains an end within 2 s.
    EXPECT_TRUE(a_at_b->wait_closed(2s));
    EXPECT_TRUE(a.get_transports_multicast_blocking().empty());
    EXPECT_EQ(a_group.to_string(), "Transport multicast closed");
    const std::shared_ptr<GroupHandler> a_handler = a_events->group(0);
    EXPECT_EQ(a_handler->closed_count.load(), 1);
    EXPECT_EQ(a_handler->peers_closed_before_group.load(), 0);
    EXPECT_EQ(b_at_a->closed_count(), 1);

    // The other node's Joins go on arriving: look for the Close for a bounded time.
    std::optional<message::Close> close;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!close) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no Close on the group";
      std::optional<std::vector<std::uint8_t>> datagram = reader.receive(2s);
      ASSERT_TRUE(datagram.has_value()) << "no Close on the group";
      auto messages = transport_test::decode_datagram(*datagram);
      ASSERT_TRUE(messages.has_value());
      for (auto& m : *messages) {
        if (auto* c = std::get_if<message::Close>(&m.body)) close = *c;
      }
    }
    EXPECT_EQ(close->reason, message::close_reason::kGeneric);
    EXPECT_FALSE(close->session);
    block_on_net(b.close());
  }
  // Nothing holds the port any more: a socket that does not share it can take it.
  asio::ip::udp::socket alone(io_);
  alone.open(asio::ip::udp::v4());
  boost::system::error_code bound;
  alone.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port_), bound);
  EXPECT_FALSE(bound) << bound.message();
}

// A manager that closes while one of its group opens ends: the open is held right before it
// would insert its transport until the close has swept the group table and is stopping the
// manager's tasks. It is refused, nothing is announced, and its link is closed (the group
// port is free once the close returned).
TEST_F(MulticastGroup, AnOpenEndingDuringTheCloseMakesNoTransport) {
  auto events = std::make_shared<GroupEventHandler>();
  const TransportManager m = manager(events);
  const std::shared_ptr<TransportManagerInner> inner = TransportManagerAccess::inner(m);
  std::future<void> parked = transport_test::park_before_transport_insert(*inner);
  auto opening = std::async(std::launch::async, [&] { return block_on_net(m.open_transport_multicast(ep(group_))); });
  ASSERT_EQ(parked.wait_for(20s), std::future_status::ready);
  block_on_net(m.close());
  const QResult<TransportMulticast> opened = opening.get();
  EXPECT_TRUE(m.get_transports_multicast_blocking().empty());
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().is<ManagerClosed>()) << opened.error();
  EXPECT_EQ(opened.error().message(),
            fmt::format("The transport manager is closed. Denying new multicast transport on {}", group_));
  EXPECT_TRUE(events->announced().empty());
  asio::ip::udp::socket alone(io_);
  alone.open(asio::ip::udp::v4());
  boost::system::error_code bound;
  alone.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port_), bound);
  EXPECT_FALSE(bound) << bound.message();
}

}  // namespace qurel::transport::multicast_netns_tests
