// The scouting sockets and the Hello responder with real group traffic: run only inside a
// network namespace of its own that has nothing but the loopback interface (run_in_netns.sh).
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/scouting_codec.hpp>
#include <qurel/links/net.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "orchestrator/scouting.hpp"
#include "runtime_fixture.hpp"

namespace qurel::net::runtime::scouting_netns_test {
namespace {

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

}  // namespace
}  // namespace qurel::net::runtime::scouting_netns_test
