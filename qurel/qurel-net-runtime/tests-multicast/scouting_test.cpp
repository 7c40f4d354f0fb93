// The scouting sockets and the Hello responder with real group traffic: run only inside a
// network namespace of its own that has nothing but the loopback interface (run_in_netns.sh).
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/scouting_codec.hpp>
#include <qurel/links/net.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/runtime/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

#include "orchestrator/scouting.hpp"
#include "runtime_fixture.hpp"

namespace qurel::net::runtime::scouting_netns_test {
namespace {

using test::block_on_net;
using test::RuntimeTest;

bool only_loopback() {
  const auto interfaces = links::net::read_interfaces();
  return interfaces && interfaces->size() == 1 && interfaces->front().name == "lo";
}

IpAddr ip(std::string_view text) { return asio::ip::make_address(text); }

// A free UDP port for the group (bound and released at once).
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, UdpEndpoint(asio::ip::address_v4::any(), 0));
  return probe.local_endpoint().port();
}

using Bytes = std::vector<std::uint8_t>;

struct Datagram {
  Bytes bytes;
  UdpEndpoint from;
};

// Receives one datagram on `fd`, waiting at most `limit`.
std::optional<Datagram> receive(int fd, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  Datagram d;
  d.bytes.resize(65535);
  sockaddr_storage from{};
  socklen_t len = sizeof(from);
  const ssize_t n = ::recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<std::size_t>(n));
  d.from.resize(len);
  std::memcpy(d.from.data(), &from, len);
  return d;
}

std::optional<message::HelloProto> as_hello(const Bytes& bytes) {
  buffers::QSlice slice = buffers::QSlice::copy_of(bytes);
  buffers::QSliceReader reader(slice);
  auto msg = codec::read_scouting_message(reader);
  if (!msg) return std::nullopt;
  const auto* hello = std::get_if<message::HelloProto>(&msg->body);
  if (hello == nullptr) return std::nullopt;
  return *hello;
}

constexpr std::chrono::milliseconds kAnswer{5000};
// Only where nothing may arrive: every earlier datagram was handled before the answer that
// precedes this wait, so a reply to it would already be queued.
constexpr std::chrono::milliseconds kNothing{200};

// A node's responder on the group, over unicast sockets on the given addresses, run as an
// abortable task of the node's controller (the fixture's close ends it).
class Responder : public RuntimeTest {
 protected:
  void SetUp() override {
    if (!only_loopback()) GTEST_SKIP() << "needs a network namespace with only the loopback interface";
    log::set_filter("info,qurel::net::runtime::scouting=trace");
    group_ = UdpEndpoint(ip("224.0.0.224"), free_port());
  }
  void TearDown() override { log::set_filter("info"); }

  // Starts the responder of `rt`; the unicast sockets' addresses are returned in order.
  std::vector<UdpEndpoint> start(const Runtime& rt, std::vector<IpAddr> ucast_addrs) {
    std::vector<UdpSocket> ucast;
    std::vector<UdpEndpoint> addrs;
    for (const IpAddr& a : ucast_addrs) {
      ucast.push_back(bind_ucast_port(a, 1).value());
      addrs.push_back(ucast.back().local_endpoint());
    }
    const IpAddr join[] = {ip("127.0.0.1")};
    UdpSocket mcast = bind_mcast_port(group_, join, 1).value();
    // The test keeps a second descriptor of the first unicast socket: it sends from the
    // node's own address and reads what reaches it.
    own_fd_ = ::dup(ucast.front().native_handle());
    rt.state()->task_controller().spawn_abortable_with_rt(
        ::qurel::runtime::QRuntime::Net,
        [](Runtime rt, UdpSocket mcast, std::vector<UdpSocket> ucast) -> asio::awaitable<void> {
          co_await responder(rt, mcast, ucast);
        }(rt, std::move(mcast), std::move(ucast)));
    return addrs;
  }
  ~Responder() override {
    if (own_fd_ >= 0) ::close(own_fd_);
  }

  // A raw socket of the test bound to `addr`.
  UdpSocket raw(std::string_view addr) {
    UdpSocket s(io_);
    s.open(asio::ip::udp::v4());
    s.bind(UdpEndpoint(ip(addr), 0));
    return s;
  }

  void send(UdpSocket& from, const Bytes& bytes) { from.send_to(asio::buffer(bytes), group_); }

  asio::io_context io_;
  UdpEndpoint group_;
  int own_fd_ = -1;
};

TEST_F(Responder, AnswersAScoutForItsRoleFromItsUnicastSocketAndNothingElse) {
  const Runtime router = runtime("{mode: 'router'}");
  const std::vector<UdpEndpoint> ucast = start(router, {ip("127.0.0.1")});
  const log::CaptureSink log;
  UdpSocket tester = raw("127.0.0.1");

  // No reply: a Scout for peers and clients only, a Hello, a datagram that is no scouting
  // message, and a Scout from the node's own unicast socket.
  send(tester, {0x01, 0x09, 0x06});
  Bytes hello;
  buffers::VecWriter w(hello);
  ASSERT_TRUE(codec::write_scouting_message(
      w, message::ScoutingMessage{message::HelloProto{
             .version = 9, .whatami = protocol::WhatAmI::Router, .qid = protocol::QurelIdProto::rand(), .locators = {}}}));
  send(tester, hello);
  Bytes junk(100, 0xEE);
  junk[0] = 0x03;
  send(tester, junk);
  const Bytes scout = {0x01, 0x09, 0x07};
  ASSERT_EQ(::sendto(own_fd_, scout.data(), scout.size(), 0, group_.data(), group_.size()),
            static_cast<ssize_t>(scout.size()));
  // Then the one Scout that is answered.
  send(tester, {0x01, 0x09, 0x01});

  const std::optional<Datagram> reply = receive(tester.native_handle(), kAnswer);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->from, ucast[0]);
  const std::optional<message::HelloProto> answer = as_hello(reply->bytes);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->version, 9);
  EXPECT_EQ(answer->whatami, protocol::WhatAmI::Router);
  EXPECT_EQ(answer->qid, router->qid());
  EXPECT_EQ(answer->locators, router.get_locators());
  EXPECT_FALSE(receive(tester.native_handle(), kNothing).has_value());
  EXPECT_FALSE(receive(own_fd_, kNothing).has_value());

  EXPECT_TRUE(log.contains("Ignore UDP datagram from own socket"));
  // The undecodable datagram appears as bounded hexadecimal: its first 64 bytes and its length.
  std::string shown = "03";
  for (int i = 1; i < 64; ++i) shown += " ee";
  const std::string junk_line = fmt::format("Received unexpected UDP datagram from 127.0.0.1:{}: 100 bytes: {} ...",
                                            tester.local_endpoint().port(), shown);
  const std::vector<log::CapturedLine> lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const log::CapturedLine& l) { return l.text.ends_with(junk_line); }));
}

TEST_F(Responder, AnswersFromTheSocketSharingTheLongestPrefixWithTheSender) {
  const Runtime peer = runtime("{mode: 'peer'}");
  const std::vector<UdpEndpoint> ucast = start(peer, {ip("127.0.0.1"), ip("127.1.0.1")});
  for (const auto& [sender, expected] : {std::pair{"127.1.0.5", ucast[1]}, std::pair{"127.0.0.9", ucast[0]}}) {
    SCOPED_TRACE(sender);
    UdpSocket tester = raw(sender);
    send(tester, {0x01, 0x09, 0x02});
    const std::optional<Datagram> reply = receive(tester.native_handle(), kAnswer);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->from, expected);
    ASSERT_TRUE(as_hello(reply->bytes).has_value());
    EXPECT_EQ(as_hello(reply->bytes)->whatami, protocol::WhatAmI::Peer);
  }
}

class ScoutingSockets : public Responder {};

TEST_F(ScoutingSockets, AutoInTheNamespaceIsTheUnspecifiedAddressAndAnIpv4GroupSkipsIt) {
  const log::CaptureSink log;
  const std::vector<IpAddr> interfaces = get_interfaces("auto");
  EXPECT_EQ(interfaces, std::vector<IpAddr>{ip("::")});
  EXPECT_TRUE(log.contains("Unable to find active, non-loopback multicast interface. Will use [::]."));
  const QResult<UdpSocket> mcast = bind_mcast_port(group_, interfaces, 1);
  ASSERT_TRUE(mcast.has_value()) << mcast.error();
  EXPECT_TRUE(log.contains("Cannot join IpV4 multicast group 224.0.0.224 on IpV6 iface ::"));
  EXPECT_TRUE(log.contains(fmt::format("Listening scout messages on 224.0.0.224:{}", group_.port())));
}

TEST_F(ScoutingSockets, NamesAndAddressesResolveInOrder) {
  const QResult<std::optional<IpAddr>> lo = links::net::get_interface("lo");
  ASSERT_TRUE(lo.has_value() && lo->has_value());
  EXPECT_EQ(get_interfaces("lo, 127.1.0.1"), (std::vector<IpAddr>{**lo, ip("127.1.0.1")}));
  const log::CaptureSink log;
  EXPECT_EQ(get_interfaces("eth7,127.0.0.1"), std::vector<IpAddr>{ip("127.0.0.1")});
  EXPECT_TRUE(log.contains("Unable to find interface eth7"));
}

TEST_F(ScoutingSockets, AnIpv6GroupJoinsOnInterfaceZeroOrFailsAndWarnsOfATtlAboveOne) {
  const UdpEndpoint group(ip("ff05::7446"), group_.port());
  // The namespace starts without an IPv6 multicast route: the join on interface 0 fails, and
  // with it the socket.
  const QResult<UdpSocket> refused = bind_mcast_port(group, {}, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Unable to join multicast group ff05::7446 on interface 0");
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->message(), "No such device");

  // With the route (in this test's own namespace), the group is joined and the ttl warned of.
  ASSERT_EQ(std::system("ip -6 route add ff00::/8 dev lo table local"), 0);
  const log::CaptureSink log;
  const QResult<UdpSocket> mcast = bind_mcast_port(group, {}, 2);
  ASSERT_TRUE(mcast.has_value()) << mcast.error();
  EXPECT_TRUE(log.contains("Joined multicast group ff05::7446 on interface 0"));
  EXPECT_TRUE(log.contains("UDP Multicast TTL has been set to a value greater than 1 on a socket bound to an IPv6 "
                           "address. This might not have the desired effect"));
  const log::CaptureSink quiet;
  ASSERT_TRUE(bind_mcast_port(UdpEndpoint(ip("ff05::7447"), group_.port()), {}, 1).has_value());
  EXPECT_FALSE(quiet.contains("UDP Multicast TTL has been set"));
}

// ---- Scouting for other nodes.

Bytes hello_bytes(protocol::WhatAmI whatami, protocol::QurelIdProto qid, std::vector<protocol::Locator> locators) {
  Bytes out;
  buffers::VecWriter w(out);
  EXPECT_TRUE(codec::write_scouting_message(
      w, message::ScoutingMessage{
             message::HelloProto{.version = 9, .whatami = whatami, .qid = qid, .locators = std::move(locators)}}));
  return out;
}

// Stands for the other nodes on the group: answers the first Scout it sees with `replies`,
// sent to the Scout's sender from a socket of its own.
class FakeNodes {
 public:
  FakeNodes(const UdpEndpoint& group, std::vector<Bytes> replies) {
    const IpAddr join[] = {ip("127.0.0.1")};
    group_socket_.emplace(bind_mcast_port(group, join, 1).value());
    reply_socket_.emplace(bind_ucast_port(ip("127.0.0.1"), 1).value());
    thread_ = std::thread([this, replies = std::move(replies)] {
      while (!stop_) {
        std::optional<Datagram> d = receive(group_socket_->native_handle(), std::chrono::milliseconds(50));
        if (!d || d->bytes.empty() || d->bytes[0] != 0x01) continue;
        for (const Bytes& r : replies) {
          (void)::sendto(reply_socket_->native_handle(), r.data(), r.size(), 0, d->from.data(), d->from.size());
        }
        return;
      }
    });
  }
  ~FakeNodes() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::optional<UdpSocket> group_socket_;
  std::optional<UdpSocket> reply_socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Scouting : public Responder {
 protected:
  static std::vector<UdpSocket> ucast() {
    std::vector<UdpSocket> sockets;
    sockets.push_back(bind_ucast_port(ip("127.0.0.1"), 1).value());
    return sockets;
  }
  static protocol::Locator live(const Runtime& rt) { return RuntimeTest::listen(rt).to_locator(); }
  static protocol::Locator dead() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return protocol::Locator::from_str(fmt::format("tcp/127.0.0.1:{}", probe.local_endpoint().port())).value();
  }
  static bool has_transport(const Runtime& from, const Runtime& to) {
    return block_on_net(from.state()->manager().get_transport_unicast(to->qid())).has_value();
  }
};

TEST_F(Scouting, TheScoutLeavesAtOnceAndAgainAfterTheFirstPause) {
  const IpAddr join[] = {ip("127.0.0.1")};
  UdpSocket listener = bind_mcast_port(group_, join, 1).value();
  const auto matcher = protocol::WhatAmIMatcher::empty().with(protocol::WhatAmI::Router).with(protocol::WhatAmI::Peer);
  auto loop = ::qurel::runtime::spawn(
      ::qurel::runtime::QRuntime::Net,
      [](std::vector<UdpSocket> sockets, protocol::WhatAmIMatcher matcher, UdpEndpoint group) -> asio::awaitable<void> {
        co_await scout(sockets, matcher, group,
                       [](message::HelloProto) -> asio::awaitable<ScoutControl> { co_return ScoutControl::Continue; });
      }(ucast(), matcher, group_));
  const std::optional<Datagram> first = receive(listener.native_handle(), kAnswer);
  const auto first_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes, (Bytes{0x01, 0x09, 0x03}));
  const std::optional<Datagram> second = receive(listener.native_handle(), kAnswer);
  const auto second_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->bytes, first->bytes);
  EXPECT_EQ(second->from, first->from);
  EXPECT_GE(second_at - first_at, std::chrono::milliseconds(900));
  loop.abort();
  EXPECT_FALSE(block_on_net(loop.join()).has_value());
}

TEST_F(Scouting, AClientConnectsToTheFirstRouterItCanReach) {
  const Runtime router = runtime("{mode: 'router'}");
  const Runtime client = runtime("{mode: 'client'}");
  const protocol::QurelIdProto mute = protocol::QurelIdProto::rand();
  const protocol::QurelIdProto peer = protocol::QurelIdProto::rand();
  const protocol::QurelIdProto unreachable = protocol::QurelIdProto::rand();
  const log::CaptureSink log;
  const FakeNodes nodes(group_, {hello_bytes(protocol::WhatAmI::Router, mute, {}),
                                 hello_bytes(protocol::WhatAmI::Peer, peer, {live(router)}),
                                 hello_bytes(protocol::WhatAmI::Router, unreachable, {dead()}),
                                 hello_bytes(protocol::WhatAmI::Router, router->qid(), {live(router)})});
  std::vector<UdpSocket> sockets = ucast();
  const QResult<void> found = block_on_net(connect_first(
      client, sockets, protocol::WhatAmIMatcher::empty().with(protocol::WhatAmI::Router), group_, std::chrono::seconds(20)));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(has_transport(client, router));
  // The Hello without locators and the unreachable node were handled and passed over; the
  // peer's Hello never reached the handler.
  EXPECT_TRUE(log.contains(fmt::format("Received Hello with no locators: Hello {{ version: 9, whatami: router, qid: {}", mute)));
  EXPECT_TRUE(log.contains(fmt::format("Found Hello {{ version: 9, whatami: router, qid: {}", mute)));
  EXPECT_TRUE(log.contains(fmt::format("Unable to connect to any locator of scouted peer {}", unreachable)));
  EXPECT_TRUE(log.contains(fmt::format("Received unexpected Hello: Hello {{ version: 9, whatami: peer, qid: {}", peer)));
  EXPECT_FALSE(log.contains(fmt::format("Found Hello {{ version: 9, whatami: peer, qid: {}", peer)));
}

TEST_F(Scouting, AClientThatFindsNobodyFailsWithTimeout) {
  const Runtime client = runtime("{mode: 'client'}");
  std::vector<UdpSocket> sockets = ucast();
  const auto start = std::chrono::steady_clock::now();
  const QResult<void> found =
      block_on_net(connect_first(client, sockets, protocol::WhatAmIMatcher::empty().with(protocol::WhatAmI::Router),
                                 group_, std::chrono::milliseconds(300)));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(Scouting, StartScoutAnswersAndConnectsToTheNodesItsRuleAdmits) {
  const Runtime a = runtime("{mode: 'peer'}");
  const auto peers = protocol::WhatAmIMatcher::empty().with(protocol::WhatAmI::Peer);
  net_protocol::AutoConnect rule(config::Unique<config::AutoConnectStrategy>{config::AutoConnectStrategy::GreaterQid},
                                 peers, a->qid());
  // One node a calls (a's id is the greater) and one that would call a: random ids until both
  // kinds are there.
  std::optional<Runtime> callee_rt;
  std::optional<Runtime> caller_rt;
  while (!callee_rt || !caller_rt) {
    const Runtime n = runtime("{mode: 'peer'}");
    (rule.should_autoconnect(n->qid(), protocol::WhatAmI::Peer) ? callee_rt : caller_rt) = n;
  }
  const Runtime& callee = *callee_rt;
  const Runtime& caller = *caller_rt;
  ASSERT_TRUE(rule.should_autoconnect(callee->qid(), protocol::WhatAmI::Peer));
  ASSERT_FALSE(rule.should_autoconnect(caller->qid(), protocol::WhatAmI::Peer));
  const log::CaptureSink log;
  // The excluded node's Hello comes first: once the admitted one is connected, it was handled.
  const FakeNodes nodes(group_, {hello_bytes(protocol::WhatAmI::Peer, caller->qid(), {live(caller)}),
                                 hello_bytes(protocol::WhatAmI::Peer, callee->qid(), {live(callee)})});
  ASSERT_TRUE(start_scout(a, true, rule, group_, "127.0.0.1").has_value());
  ASSERT_TRUE(test::eventually([&] { return has_transport(a, callee); }));
  EXPECT_FALSE(has_transport(a, caller));
  EXPECT_FALSE(log.contains(fmt::format("Try to connect to peer {}", caller->qid())));
  // The responder runs in the same task.
  UdpSocket tester = raw("127.0.0.1");
  send(tester, {0x01, 0x09, 0x02});
  const std::optional<Datagram> reply = receive(tester.native_handle(), kAnswer);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(as_hello(reply->bytes).has_value());
  EXPECT_EQ(as_hello(reply->bytes)->qid, a->qid());
}

TEST_F(Scouting, StartScoutWithoutAnInterfaceStartsNothing) {
  const Runtime a = runtime("{mode: 'router'}");
  ASSERT_TRUE(start_scout(a, true, net_protocol::AutoConnect::disabled(a->qid()), group_, "nosuchif0").has_value());
  UdpSocket tester = raw("127.0.0.1");
  send(tester, {0x01, 0x09, 0x07});
  EXPECT_FALSE(receive(tester.native_handle(), kNothing).has_value());
  // A multicast socket that cannot be made fails the start.
  const QResult<void> refused =
      start_scout(a, true, net_protocol::AutoConnect::disabled(a->qid()), UdpEndpoint(ip("192.0.2.1"), 7446), "127.0.0.1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Unable to bind UDP port 192.0.2.1:7446");
}

TEST_F(Scouting, ANodeReachableThroughAGroupIsNotConnectedAgain) {
  const Runtime a = runtime("{mode: 'peer'}");
  const Runtime b = runtime("{mode: 'peer'}");
  const protocol::Locator b_unicast = live(b);
  const std::string group_text = fmt::format("udp/224.0.0.224:{}", group_.port());
  const protocol::EndPoint group = protocol::EndPoint::from_str(group_text).value();
  ASSERT_TRUE(block_on_net(a.state()->manager().open_transport_multicast(group)).has_value());
  ASSERT_TRUE(block_on_net(b.state()->manager().open_transport_multicast(group)).has_value());
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& t : block_on_net(a.state()->manager().get_transports_multicast())) {
      const auto peers = t.get_peers();
      if (peers && std::any_of(peers->begin(), peers->end(), [&](const auto& p) { return p.qid == b->qid(); })) return true;
    }
    return false;
  }));
  const log::CaptureSink log;
  // A peer of the group.
  EXPECT_TRUE(block_on_net(a.state()->connect_peer(b->qid(), {b_unicast})));
  EXPECT_TRUE(log.contains(fmt::format("Already connected scouted peer: {}", b->qid())));
  // A node that advertises the group's locator.
  const protocol::QurelIdProto other = protocol::QurelIdProto::rand();
  EXPECT_TRUE(block_on_net(a.state()->connect_peer(other, {protocol::Locator::from_str(group_text).value()})));
  EXPECT_TRUE(block_on_net(a.state()->manager().get_transports_unicast()).empty());

  // Reached only through a new group, a node counts as not connected.
  const protocol::Locator second_group =
      protocol::Locator::from_str(fmt::format("udp/224.0.0.225:{}", group_.port())).value();
  const protocol::QurelIdProto third = protocol::QurelIdProto::rand();
  EXPECT_FALSE(block_on_net(a.state()->connect(third, {second_group})));
  EXPECT_TRUE(log.contains(fmt::format("Unable to connect to any locator of scouted peer {}: [{}]", third, second_group)));
  EXPECT_EQ(block_on_net(a.state()->manager().get_transports_multicast()).size(), 2u);
}

TEST_F(Scouting, TwoPeersUsingGreaterQidEndWithOneTransportOpenedByTheGreater) {
  const auto peers = protocol::WhatAmIMatcher::empty().with(protocol::WhatAmI::Peer);
  const Runtime a = runtime("{mode: 'peer'}");
  const Runtime b = runtime("{mode: 'peer'}");
  const log::CaptureSink log;
  for (const Runtime& rt : {a, b}) {
    rt.state()->publish_locators({live(rt)});
    const net_protocol::AutoConnect rule(
        config::Unique<config::AutoConnectStrategy>{config::AutoConnectStrategy::GreaterQid}, peers, rt->qid());
    ASSERT_TRUE(start_scout(rt, true, rule, group_, "127.0.0.1").has_value());
  }
  ASSERT_TRUE(test::eventually([&] { return has_transport(a, b) && has_transport(b, a); }));
  const bool a_greater =
      net_protocol::AutoConnect(config::Unique<config::AutoConnectStrategy>{config::AutoConnectStrategy::GreaterQid},
                                peers, a->qid())
          .should_autoconnect(b->qid(), protocol::WhatAmI::Peer);
  const Runtime& smaller = a_greater ? b : a;
  const Runtime& greater = a_greater ? a : b;
  EXPECT_TRUE(log.contains(fmt::format("Try to connect to peer {}", smaller->qid())));
  EXPECT_FALSE(log.contains(fmt::format("Try to connect to peer {}", greater->qid())));
  EXPECT_EQ(block_on_net(a.state()->manager().get_transports_unicast()).size(), 1u);
  EXPECT_EQ(block_on_net(b.state()->manager().get_transports_unicast()).size(), 1u);
}

// ---- Start-up by role with scouting on.

class StartWithScouting : public Scouting {
 protected:
  // A runtime from `json5` with scouting on, on this test's group, over 127.0.0.1.
  Runtime scouting_runtime(std::string_view json5) {
    config::Config c = test::test_config(json5);
    c.scouting.multicast.enabled = true;
    c.scouting.multicast.address = config::SocketAddress::parse(fmt::format("224.0.0.224:{}", group_.port())).value();
    c.scouting.multicast.interface = "127.0.0.1";
    const Runtime rt = test::build(std::move(c)).value();
    runtimes_.push_back(rt);
    return rt;
  }

  // Closes each runtime in turn, checking that its manager keeps no transport, then that no
  // task (and so no socket of theirs) holds any of them any longer.
  void close_all_clean(std::initializer_list<std::optional<Runtime>*> all) {
    std::vector<WeakRuntime> weak;
    for (std::optional<Runtime>* rt : all) weak.push_back((*rt)->downgrade());
    runtimes_.clear();
    for (std::optional<Runtime>* rt : all) {
      block_on_net(close_inner(**rt));
      EXPECT_TRUE(block_on_net((**rt).state()->manager().get_transports_unicast()).empty());
      rt->reset();
    }
    EXPECT_TRUE(test::eventually(
        [&] { return std::none_of(weak.begin(), weak.end(), [](const WeakRuntime& w) { return w.upgrade().has_value(); }); }));
  }
};

TEST_F(StartWithScouting, APeerAndAClientFindARouterByScoutingAndAllCloseClean) {
  std::optional<Runtime> router =
      scouting_runtime("{mode: 'router', listen: {endpoints: ['tcp/127.0.0.1:0']}, scouting: {delay: 0}}");
  ASSERT_TRUE(block_on_net(router->start()).has_value());
  std::optional<Runtime> peer =
      scouting_runtime("{mode: 'peer', listen: {endpoints: ['tcp/127.0.0.1:0']}, scouting: {delay: 100}}");
  // Only routers: the peer answers Scouts too.
  std::optional<Runtime> client = scouting_runtime(
      "{mode: 'client', scouting: {timeout: 20000, multicast: {autoconnect: {client: ['router']}}}}");
  ASSERT_TRUE(block_on_net(peer->start()).has_value());
  // The client has no endpoint: it scouts until it reaches a router.
  const QResult<void> client_started = block_on_net(client->start());
  ASSERT_TRUE(client_started.has_value()) << client_started.error();
  EXPECT_TRUE(has_transport(*client, *router));
  EXPECT_TRUE(test::eventually([&] { return has_transport(*peer, *router); }));

  close_all_clean({&client, &peer, &router});
}

TEST_F(StartWithScouting, APeerFindsARouterByScoutingWhileAClientReachesItByItsEndpoint) {
  std::optional<Runtime> router =
      scouting_runtime("{mode: 'router', listen: {endpoints: ['tcp/127.0.0.1:0']}, scouting: {delay: 0}}");
  ASSERT_TRUE(block_on_net(router->start()).has_value());
  const std::vector<protocol::Locator> at_router = router->get_locators();
  ASSERT_EQ(at_router.size(), 1u);
  std::optional<Runtime> peer =
      scouting_runtime("{mode: 'peer', listen: {endpoints: ['tcp/127.0.0.1:0']}, scouting: {delay: 100}}");
  std::optional<Runtime> client =
      scouting_runtime(fmt::format("{{mode: 'client', connect: {{endpoints: ['{}']}}}}", at_router.front()));
  // The peer and the client start at the same time.
  QResult<void> peer_started = std::unexpected(QERR("not started"));
  std::thread peer_thread([&] { peer_started = block_on_net(peer->start()); });
  const QResult<void> client_started = block_on_net(client->start());
  peer_thread.join();
  ASSERT_TRUE(client_started.has_value()) << client_started.error();
  ASSERT_TRUE(peer_started.has_value()) << peer_started.error();

  ASSERT_TRUE(has_transport(*client, *router));
  const std::optional<transport::TransportUnicast> upstream =
      block_on_net(client->state()->manager().get_transport_unicast((*router)->qid()));
  ASSERT_TRUE(upstream.has_value());
  const QResult<std::vector<links::Link>> links = upstream->get_links();
  ASSERT_TRUE(links.has_value() && links->size() == 1u);
  EXPECT_EQ(links->front().dst, at_router.front());
  // The peer had no endpoint: only scouting can have brought it to the router.
  EXPECT_TRUE(test::eventually([&] { return has_transport(*peer, *router); }));
  EXPECT_FALSE(has_transport(*client, *peer));

  close_all_clean({&client, &peer, &router});
}

TEST_F(StartWithScouting, AClientAnsweringScoutsNeedsAnInterfaceEvenWithEndpoints) {
  config::Config c = test::test_config("{mode: 'client', connect: {endpoints: ['tcp/127.0.0.1:1']}}");
  c.scouting.multicast.enabled = true;
  c.scouting.multicast.address = config::SocketAddress::parse(fmt::format("224.0.0.224:{}", group_.port())).value();
  c.scouting.multicast.interface = "nosuchif0";
  const Runtime client = test::build(std::move(c)).value();
  runtimes_.push_back(client);
  const QResult<void> started = block_on_net(client.start());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "Unable to find multicast interface!");
}

}  // namespace
}  // namespace qurel::net::runtime::scouting_netns_test
