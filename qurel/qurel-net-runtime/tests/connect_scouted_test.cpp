// Connecting to a discovered node (connect_peer, connect) over TCP on 127.0.0.1, and the
// Scout schedule.
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <vector>

#include "orchestrator/scouting.hpp"
#include "runtime_fixture.hpp"

namespace qurel::net::runtime::connect_scouted_test {
namespace {

using namespace std::chrono_literals;
using protocol::Locator;
using test::block_on_net;
using test::RuntimeTest;

TEST(ScoutSchedule, BurstsLeaveAtZeroOneThreeSevenFifteenThenEveryEightSeconds) {
  std::vector<std::chrono::milliseconds> bursts = {0ms};
  std::chrono::milliseconds pause = kFirstScoutPause;
  while (bursts.size() < 9) {
    bursts.push_back(bursts.back() + pause);
    pause = next_scout_pause(pause);
  }
  EXPECT_EQ(bursts, (std::vector<std::chrono::milliseconds>{0s, 1s, 3s, 7s, 15s, 23s, 31s, 39s, 47s}));
  EXPECT_EQ(next_scout_pause(8s), 8s);
  EXPECT_EQ(next_scout_pause(5s), 5s);  // doubled, it would pass 8 s
}

TEST(LinkClass, ComparesThePriorityRangeAndTheReliabilityAsOptionals) {
  const auto of = [](std::string_view text) { return LinkClass::of(Locator::from_str(text).value()); };
  EXPECT_EQ(of("tcp/127.0.0.1:1"), of("tcp/127.0.0.1:2"));
  EXPECT_EQ(of("tcp/127.0.0.1:1").priorities, std::nullopt);
  EXPECT_EQ(of("tcp/127.0.0.1:1").reliable, std::optional<bool>(true));
  EXPECT_EQ(of("udp/127.0.0.1:1").reliable, std::optional<bool>(false));
  EXPECT_NE(of("tcp/127.0.0.1:1"), of("udp/127.0.0.1:1"));
  EXPECT_NE(of("tcp/127.0.0.1:1"), of("tcp/127.0.0.1:1?prio=1-3"));
  EXPECT_NE(of("tcp/127.0.0.1:1?prio=1-3"), of("tcp/127.0.0.1:1?prio=1-4"));
  EXPECT_EQ(of("tcp/127.0.0.1:1?prio=1-3"), of("tcp/127.0.0.1:2?prio=1-3"));
  // Text that is no range counts as none.
  EXPECT_EQ(of("tcp/127.0.0.1:1?prio=9-1"), of("tcp/127.0.0.1:1"));
}

// A port nobody listens on (bound, then released).
Locator dead_locator() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return Locator::from_str(fmt::format("tcp/127.0.0.1:{}", probe.local_endpoint().port())).value();
}

class ConnectScouted : public RuntimeTest {
 protected:
  void SetUp() override { log::set_filter("info,qurel::net::runtime::scouting=trace"); }
  void TearDown() override { log::set_filter("info"); }

  static bool connect(const Runtime& from, const Runtime& to, std::vector<Locator> locators) {
    return block_on_net(from.state()->connect(to->qid(), std::move(locators)));
  }
  static std::size_t links_to(const Runtime& from, const Runtime& to) {
    const std::optional<transport::TransportUnicast> t =
        block_on_net(from.state()->manager().get_transport_unicast(to->qid()));
    if (!t) return 0;
    return t->get_links().value_or(std::vector<links::Link>{}).size();
  }
  static Locator listen_on(const Runtime& rt, std::string_view endpoint) {
    return block_on_net(rt.state()->manager().add_listener(protocol::EndPoint::from_str(endpoint).value())).value();
  }
};

constexpr std::string_view kTwoLinks = "{mode: 'peer', transport: {unicast: {max_links: 2}}}";

TEST_F(ConnectScouted, ConnectPeerToItselfIsTrueWithNothingLookedUpOrLogged) {
  const Runtime a = runtime("{mode: 'peer'}");
  const log::CaptureSink log;
  EXPECT_TRUE(block_on_net(a.state()->connect_peer(a->qid(), {dead_locator()})));
  for (const log::CapturedLine& line : log.lines()) EXPECT_NE(line.target, kScoutingLog) << line.text;
  EXPECT_TRUE(block_on_net(a.state()->manager().get_transports_unicast()).empty());
}

TEST_F(ConnectScouted, OneLinkPerLinkClassAndEveryLocatorVisited) {
  const Runtime a = runtime(kTwoLinks);
  const Runtime b = runtime(kTwoLinks);
  const Locator first = listen_on(b, "tcp/127.0.0.1:0");
  const Locator same_class = listen_on(b, "tcp/127.0.0.1:0");
  const Locator other_range = listen_on(b, "tcp/127.0.0.1:0?prio=1-3");
  const log::CaptureSink log;
  EXPECT_TRUE(connect(a, b, {first, same_class, other_range}));
  EXPECT_EQ(links_to(a, b), 2u);
  EXPECT_TRUE(log.contains(fmt::format("Will not attempt to connect to {} via {}: already connected to this peer for "
                                       "this PriorityRange-Reliability pair",
                                       b->qid(), same_class)));
  EXPECT_TRUE(log.contains(fmt::format("Successfully connected to newly scouted peer: ")));
  // Connected through connect_peer as well, a reachable node is left alone.
  const log::CaptureSink again;
  EXPECT_TRUE(block_on_net(a.state()->connect_peer(b->qid(), {first})));
  EXPECT_TRUE(again.contains(fmt::format("Already connected scouted peer: {}", b->qid())));
  EXPECT_EQ(links_to(a, b), 2u);
}

TEST_F(ConnectScouted, AFailingLocatorIsFollowedByTheNextAndNoneReachedIsFalse) {
  const Runtime a = runtime("{mode: 'peer'}");
  const Runtime b = runtime("{mode: 'peer'}");
  const Locator dead = dead_locator();
  const Locator live = listen_on(b, "tcp/127.0.0.1:0");
  const log::CaptureSink log;
  EXPECT_TRUE(connect(a, b, {dead, live}));
  EXPECT_TRUE(log.contains(fmt::format("Unable to connect to newly scouted peer {} on {}: ", b->qid(), dead)));
  EXPECT_EQ(links_to(a, b), 1u);

  const Runtime c = runtime("{mode: 'peer'}");
  EXPECT_FALSE(connect(a, c, {dead}));
  EXPECT_TRUE(log.contains(fmt::format("Unable to connect to any locator of scouted peer {}: [{}]", c->qid(), dead)));
}

TEST_F(ConnectScouted, ASecondConnectForTheSameNodeIsRefusedWhileTheFirstRuns) {
  const Runtime a = runtime("{mode: 'peer', transport: {unicast: {open_timeout: 30000}}}");
  const Runtime b = runtime("{mode: 'peer'}");
  const Locator live = listen_on(b, "tcp/127.0.0.1:0");
  // A listener that accepts and never answers holds the first connect in its handshake.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Locator mute = Locator::from_str(fmt::format("tcp/127.0.0.1:{}", silent.local_endpoint().port())).value();
  auto first = ::qurel::runtime::spawn(::qurel::runtime::QRuntime::Net, a.state()->connect(b->qid(), {mute}));
  asio::ip::tcp::socket held = silent.accept();

  const log::CaptureSink log;
  EXPECT_FALSE(connect(a, b, {live}));
  EXPECT_TRUE(log.contains(fmt::format("Already connecting to {}. Ignore.", b->qid())));
  EXPECT_EQ(links_to(a, b), 0u);

  held.close();  // the first connect's handshake fails
  const QResult<bool> first_result = block_on_net(first.join());
  ASSERT_TRUE(first_result.has_value()) << first_result.error();
  EXPECT_FALSE(*first_result);
  EXPECT_TRUE(connect(a, b, {live}));
}

TEST_F(ConnectScouted, ConfiguredLocatorsAreLeftToTheConnectorsAndLeaveTheNodeFreeToConnect) {
  const Runtime b = runtime(kTwoLinks);
  const Locator configured = listen_on(b, "tcp/127.0.0.1:0");
  const Locator other = listen_on(b, "tcp/127.0.0.1:0");
  // Only the exact text counts: "localhost" names the other listener, but not as scouted.
  const Runtime a = runtime(fmt::format("{{mode: 'peer', connect: {{endpoints: ['{}', 'tcp/localhost:{}']}}}}",
                                        configured, other.address().substr(other.address().rfind(':') + 1)));
  const log::CaptureSink log;
  EXPECT_FALSE(connect(a, b, {configured}));
  EXPECT_TRUE(log.contains(
      fmt::format("Already connecting to locators of {} (connect configuration). Ignore.", b->qid())));
  EXPECT_EQ(links_to(a, b), 0u);
  // The node is not left marked as being connected to.
  EXPECT_TRUE(connect(a, b, {configured, other}));
  EXPECT_FALSE(log.contains(fmt::format("Already connecting to {}. Ignore.", b->qid())));
  EXPECT_EQ(links_to(a, b), 1u);
}

TEST_F(ConnectScouted, ALineOfThreePeersClosesIntoAMeshByGossip) {
  std::vector<Runtime> line;
  for (int i = 0; i < 3; ++i) {
    const Runtime rt = runtime("{mode: 'peer'}", routing::hat::default_hat_factory());
    rt.state()->publish_locators({listen_on(rt, "tcp/127.0.0.1:0")});
    line.push_back(rt);
  }
  // a - b - c: b tells each end of the other, and one of them connects.
  ASSERT_TRUE(open(line[0], line[1]->get_locators().front().to_endpoint()).has_value());
  ASSERT_TRUE(open(line[1], line[2]->get_locators().front().to_endpoint()).has_value());
  EXPECT_TRUE(test::eventually([&] { return links_to(line[0], line[2]) > 0 && links_to(line[2], line[0]) > 0; }));
}

}  // namespace
}  // namespace qurel::net::runtime::connect_scouted_test
