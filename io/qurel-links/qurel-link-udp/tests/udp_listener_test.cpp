#include "udp_peer.hpp"

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp/link_unicast_udp.hpp>
#include <qurel/links/udp/link_unicast_udp_unconnected.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qurel::links {
namespace udp_listener_test {
namespace {

using namespace udp_test;

EndPoint ep(std::string_view text) { return EndPoint::from_str(text).value(); }

std::uint16_t port_of(const Locator& locator) {
  const std::string_view at = locator.address();
  return static_cast<std::uint16_t>(std::stoi(std::string(at.substr(at.rfind(':') + 1))));
}

class UdpListen : public ::testing::Test {
 protected:
  UdpListen() {
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastUdp>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~UdpListen() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }
  Locator listen(std::string_view endpoint = "udp/127.0.0.1:0") {
    return rt_.block_on(manager_->new_listener(ep(endpoint))).value();
  }
  // The next link the listener hands out, within the test's patience.
  std::optional<LinkUnicast> accepted() {
    std::optional<std::optional<LinkUnicast>> link = rt_.block_on(within(receiver_->recv()));
    return link ? *link : std::nullopt;
  }
  // The next `size` bytes one read of `link` gives; nothing when no datagram came.
  std::optional<std::vector<std::uint8_t>> read(const LinkUnicast& link, std::size_t size = 65536) {
    std::vector<std::uint8_t> buffer(size);
    auto n = rt_.block_on(within(link->read(buffer, 0)));
    if (!n || !*n) {
      return std::nullopt;
    }
    buffer.resize(**n);
    return buffer;
  }

  link_test::TestRuntime rt_{4};
  std::shared_ptr<LinkManagerUnicastUdp> manager_;
  std::optional<NewLinkReceiver> receiver_;
};

TEST_F(UdpListen, ListenerReportsTheBoundPortAndIsListed) {
  const Locator locator = listen("udp/0.0.0.0:0?prio=1-5#iface=lo");
  EXPECT_NE(port_of(locator), 0);
  EXPECT_EQ(locator.as_str(), fmt::format("udp/0.0.0.0:{}?prio=1-5", port_of(locator)));
  const auto listeners = rt_.block_on(manager_->get_listeners());
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].as_str(), fmt::format("udp/0.0.0.0:{}?prio=1-5#iface=lo", port_of(locator)));
}

TEST_F(UdpListen, EachPeerGetsItsOwnLinkAndItsOwnReplies) {
  const Locator locator = listen();
  const SocketAddr at = addr("127.0.0.1", port_of(locator));
  Peer a(rt_.executor());
  Peer b(rt_.executor());
  a.send_to(bytes(10, 1), at);
  const LinkUnicast link_a = accepted().value();
  b.send_to(bytes(20, 2), at);
  const LinkUnicast link_b = accepted().value();
  a.send_to(bytes(11, 3), at);
  b.send_to(bytes(21, 4), at);
  EXPECT_EQ(read(link_a), bytes(10, 1));
  EXPECT_EQ(read(link_a), bytes(11, 3));
  EXPECT_EQ(read(link_b), bytes(20, 2));
  EXPECT_EQ(read(link_b), bytes(21, 4));
  EXPECT_EQ(link_a->get_src(), locator);
  EXPECT_EQ(link_a->get_dst(), socket_addr_to_udp_locator(a.local()));
  EXPECT_EQ(link_b->get_dst(), socket_addr_to_udp_locator(b.local()));
  EXPECT_FALSE(link_a->is_reliable());
  EXPECT_EQ(link_a->get_mtu(), 9216);

  ASSERT_TRUE(rt_.block_on(link_b->write_all(bytes(30, 5), 0)).has_value());
  ASSERT_TRUE(rt_.block_on(link_a->write_all(bytes(31, 6), 0)).has_value());
  EXPECT_EQ(a.receive().value(), std::pair(bytes(31, 6), at));
  EXPECT_EQ(b.receive().value(), std::pair(bytes(30, 5), at));
}

TEST_F(UdpListen, AListenerOnAnyAddressKeysPeersByTheAddressTheyReached) {
  const std::uint16_t port = port_of(listen("udp/0.0.0.0:0"));
  // Dialed links are connected sockets: they only take replies from the address they reached.
  const std::vector<SocketAddr> reached = {addr("127.0.0.1", port), addr("127.0.0.2", port)};
  std::vector<LinkUnicast> dialed;
  std::vector<LinkUnicast> links;
  for (const SocketAddr& to : reached) {
    dialed.push_back(rt_.block_on(manager_->new_link(ep(fmt::format("udp/{}#bind=127.0.0.1:0", to)))).value());
    ASSERT_TRUE(rt_.block_on(dialed.back()->write_all(bytes(8, 1), 0)).has_value());
    links.push_back(accepted().value());
    EXPECT_EQ(links.back()->get_src(), socket_addr_to_udp_locator(to));
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    ASSERT_TRUE(rt_.block_on(links[i]->write_all(bytes(16, static_cast<std::uint8_t>(i)), 0)).has_value());
    EXPECT_EQ(read(dialed[i]), bytes(16, static_cast<std::uint8_t>(i))) << to_string(reached[i]);
  }
}

TEST_F(UdpListen, AnIpv6ListenerOnAnyAddressKeysAndAnswersByTheReachedAddress) {
  const std::uint16_t port = port_of(listen("udp/[::]:0"));
  const SocketAddr reached = addr("::1", port);
  const LinkUnicast dialed = rt_.block_on(manager_->new_link(ep(fmt::format("udp/{}", reached)))).value();
  ASSERT_TRUE(rt_.block_on(dialed->write_all(bytes(12, 1), 0)).has_value());
  const LinkUnicast link = accepted().value();
  EXPECT_EQ(link->get_src(), socket_addr_to_udp_locator(reached));
  EXPECT_EQ(link->get_dst(), dialed->get_src());
  EXPECT_EQ(read(link), bytes(12, 1));
  ASSERT_TRUE(rt_.block_on(link->write_all(bytes(20, 2), 0)).has_value());
  EXPECT_EQ(read(dialed), bytes(20, 2));
}

TEST_F(UdpListen, TryWriteSendsAtOnceFromTheAddressThePeerReached) {
  const std::uint16_t port = port_of(listen("udp/0.0.0.0:0"));
  const SocketAddr reached = addr("127.0.0.2", port);
  Peer peer(rt_.executor());
  peer.send_to(bytes(8, 1), reached);
  const LinkUnicast link = accepted().value();
  ASSERT_EQ(link->try_write(bytes(16, 2), 0).value(), 16u);
  EXPECT_EQ(peer.receive().value(), std::pair(bytes(16, 2), reached));

  // The dialing side's connected socket too.
  const LinkUnicast dialed = rt_.block_on(manager_->new_link(ep(fmt::format("udp/127.0.0.1:{}", port)))).value();
  ASSERT_EQ(dialed->try_write(bytes(4, 3), 0).value(), 4u);
  const LinkUnicast second = accepted().value();
  EXPECT_EQ(read(second), bytes(4, 3));
}

TEST_F(UdpListen, ALongDatagramIsReadInPartsAndNeverMixedWithTheNext) {
  const SocketAddr at = addr("127.0.0.1", port_of(listen()));
  struct Row {
    std::size_t size;
    std::size_t part;
  };
  // Within a datagram's first buffer (a link's MTU), and on across into its overflow.
  for (const Row row : {Row{3000, 1000}, Row{20000, 7000}}) {
    Peer peer(rt_.executor());
    const auto whole = bytes(row.size, 7);
    peer.send_to(whole, at);
    peer.send_to(bytes(40, 8), at);
    const LinkUnicast link = accepted().value();
    for (std::size_t from = 0; from < row.size; from += row.part) {
      const std::size_t to = std::min(row.size, from + row.part);
      EXPECT_EQ(read(link, row.part), std::vector(whole.begin() + from, whole.begin() + to)) << row.size << "@" << from;
    }
    EXPECT_EQ(read(link, row.part), bytes(40, 8)) << row.size;
  }
}

TEST_F(UdpListen, DatagramsLongerThanTheReceiveBufferAreDroppedNeverCut) {
  log::set_filter("info,qurel::links::udp=debug");
  log::CaptureSink sink;
  const SocketAddr at = addr("127.0.0.1", port_of(listen()));
  Peer peer(rt_.executor());
  std::optional<LinkUnicast> link;
  // One past the receive buffer, and the largest IPv4 datagram; each followed by a small one.
  for (const std::size_t size : {std::size_t{65488}, std::size_t{65507}}) {
    peer.send_to(bytes(size, 1), at);
    peer.send_to(bytes(40, 2), at);
    if (!link) link = accepted();
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(read(*link), bytes(40, 2)) << size;
    EXPECT_TRUE(sink.contains(fmt::format("Dropped a UDP datagram of {} bytes from {}", size, peer.local()))) << size;
  }
  // The largest our own links may send still arrives whole.
  peer.send_to(bytes(65487, 3), at);
  EXPECT_EQ(read(*link), bytes(65487, 3));
  log::reload_filter_from_env();
}

TEST_F(UdpListen, AClosedLinkLeavesItsPairToANewLink) {
  log::set_filter("info,qurel::links::udp=debug");
  log::CaptureSink sink;
  const SocketAddr at = addr("127.0.0.1", port_of(listen()));
  Peer peer(rt_.executor());
  peer.send_to(bytes(4, 1), at);
  const LinkUnicast first = accepted().value();
  EXPECT_EQ(read(first), bytes(4, 1));
  ASSERT_TRUE(rt_.block_on(first->close()).has_value());
  peer.send_to(bytes(5, 2), at);
  const LinkUnicast second = accepted().value();
  EXPECT_NE(first, second);
  EXPECT_EQ(read(second), bytes(5, 2));
  const std::string line = fmt::format("Accepted UDP connection on {}: {}", at, peer.local());
  const auto lines = sink.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.text == line; }), 2);
  // The closed link still writes while its listener lives.
  ASSERT_TRUE(rt_.block_on(first->write_all(bytes(3, 3), 0)).has_value());
  EXPECT_EQ(peer.receive().value().first, bytes(3, 3));
  log::reload_filter_from_env();
}

TEST_F(UdpListen, WithoutAReceiverEveryDatagramStartsALinkThatIsDropped) {
  log::set_filter("info,qurel::links::udp=debug");
  log::CaptureSink sink;
  const SocketAddr at = addr("127.0.0.1", port_of(listen()));
  receiver_.reset();
  Peer peer(rt_.executor());
  const std::string line = fmt::format("Accepted UDP connection on {}: {}", at, peer.local());
  auto accepted_lines = [&] {
    const auto lines = sink.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.text == line; });
  };
  for (int sent = 1; sent <= 2; ++sent) {
    peer.send_to(bytes(4, 1), at);
    // The loop logs on its own thread; wait for its line, within the test's patience.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (accepted_lines() < sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(accepted_lines(), sent);
  }
  log::reload_filter_from_env();
}

TEST_F(UdpListen, LinksOfAStoppedListenerCannotWrite) {
  const Locator locator = listen();
  Peer peer(rt_.executor());
  peer.send_to(bytes(4, 1), addr("127.0.0.1", port_of(locator)));
  const LinkUnicast link = accepted().value();
  ASSERT_TRUE(rt_.block_on(manager_->del_listener(locator.to_endpoint())).has_value());
  EXPECT_TRUE(rt_.block_on(manager_->get_listeners()).empty());
  const QResult<void> written = rt_.block_on(link->write_all(bytes(4, 1), 0));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "UDP listener has been dropped");
}

TEST_F(UdpListen, AReleasedLinkNeverHoldsBackOtherPeers) {
  const SocketAddr at = addr("127.0.0.1", port_of(listen()));
  Peer a(rt_.executor());
  Peer b(rt_.executor());
  a.send_to(bytes(4, 1), at);  // queued for a's link, which nobody reads
  std::optional<LinkUnicast> link_a = accepted();
  ASSERT_TRUE(link_a.has_value());
  a.send_to(bytes(4, 2), at);
  b.send_to(bytes(4, 3), at);
  link_a.reset();  // released with its datagrams unread
  const std::optional<LinkUnicast> link_b = accepted();
  ASSERT_TRUE(link_b.has_value());
  EXPECT_EQ(read(*link_b), bytes(4, 3));
}

// A link whose reader never reads holds back nobody: its queue keeps the earliest datagrams,
// the ones past it are dropped and counted, and every datagram of another peer arrives. The
// stalled peer sends in chunks, each followed by one live datagram that is read before the
// next chunk: the live link sees it only after the loop took the whole chunk from the socket,
// so the socket's own buffer never overflows, however slow the loop runs.
TEST_F(UdpListen, ALinkThatNeverReadsDropsItsOverflowAndHoldsBackNoOtherPeer) {
  const SocketAddr at = addr("127.0.0.1", port_of(listen()));
  Peer stalled(rt_.executor());
  Peer live(rt_.executor());
  constexpr std::size_t kStalledSent = kUdpLinkQueueDatagrams + 36;
  constexpr std::size_t kChunk = 32;
  auto stalled_datagram = [](std::size_t i) { return bytes(8, static_cast<std::uint8_t>(i)); };
  auto live_datagram = [](std::size_t i) { return bytes(16, static_cast<std::uint8_t>(200 + i)); };
  stalled.send_to(stalled_datagram(0), at);
  const std::optional<LinkUnicast> never_read = accepted();
  ASSERT_TRUE(never_read.has_value());
  live.send_to(live_datagram(0), at);
  const std::optional<LinkUnicast> live_link = accepted();
  ASSERT_TRUE(live_link.has_value());
  ASSERT_EQ(read(*live_link), live_datagram(0));
  std::size_t live_sent = 1;
  for (std::size_t next = 1; next < kStalledSent; ++live_sent) {
    for (const std::size_t end = std::min(next + kChunk, kStalledSent); next < end; ++next) {
      stalled.send_to(stalled_datagram(next), at);
    }
    live.send_to(live_datagram(live_sent), at);
    ASSERT_EQ(read(*live_link), live_datagram(live_sent)) << "live datagram " << live_sent;
  }
  EXPECT_EQ(dynamic_cast<const LinkUnicastUdp&>(never_read->primary()).dropped_datagrams(),
            kStalledSent - kUdpLinkQueueDatagrams);
  for (std::size_t i = 0; i < kUdpLinkQueueDatagrams; ++i) {
    ASSERT_EQ(read(*never_read), stalled_datagram(i)) << "datagram " << i;
  }
}

TEST(UdpReceiveLoop, AnEmptyDatagramIsDroppedWithoutAPause) {
  link_test::TestRuntime rt{2};
  auto socket = std::make_shared<asio::ip::udp::socket>(rt.executor(), addr("127.0.0.1", 0).udp());
  const SocketAddr at = SocketAddr::from(socket->local_endpoint());
  auto [sender, receiver] = make_new_link_channel();
  task::CancellationToken token;
  std::vector<std::chrono::microseconds> pauses;
  Sleeper sleep = [&](std::chrono::microseconds d) -> asio::awaitable<void> {
    pauses.push_back(d);
    co_return;
  };
  auto loop = runtime::spawn(runtime::QRuntime::Acc, accept_read_task(socket, token, sender, sleep));
  socket.reset();
  Peer peer(rt.executor());
  peer.send_to({}, at);
  peer.send_to(bytes(6, 1), at);
  const auto link = rt.block_on(within(receiver.recv()));
  ASSERT_TRUE(link.has_value() && link->has_value());
  std::vector<std::uint8_t> buffer(16);
  const auto n = rt.block_on(within((**link)->read(buffer, 0)));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->value(), 6u);
  token.cancel();
  EXPECT_TRUE(rt.block_on(loop.join()).has_value());
  EXPECT_TRUE(pauses.empty());
}

TEST_F(UdpListen, AddressErrorsHaveTheirTexts) {
  const QResult<Locator> multicast = rt_.block_on(manager_->new_listener(ep("udp/224.0.0.224:0")));
  ASSERT_FALSE(multicast.has_value());
  EXPECT_TRUE(multicast.error().message().starts_with(
      "Can not create a new UDP listener bound to udp/224.0.0.224:0: [No UDP unicast addresses available at "))
      << multicast.error();
  const QResult<void> unused = rt_.block_on(manager_->del_listener(ep("udp/127.0.0.1:1")));
  ASSERT_FALSE(unused.has_value());
  EXPECT_TRUE(unused.error().message().starts_with(
      "Can not delete the UDP listener bound to udp/127.0.0.1:1: [Can not delete the listener because it has not "
      "been found: 127.0.0.1:1 at "))
      << unused.error();
  const Locator taken = listen();
  const QResult<Locator> again = rt_.block_on(manager_->new_listener(taken.to_endpoint()));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find(fmt::format("Can not create a new UDP listener on {}: Address already in use",
                                                     taken.address())),
            std::string::npos)
      << again.error();
}

TEST_F(UdpListen, TheSocketHoldsABurstOrWhatSoRcvbufSaysUpToTheSystemsCapWhichIsToldOnce) {
  std::size_t cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  ASSERT_GT(cap, 0u);
  struct Row {
    std::optional<std::uint32_t> configured;
    std::size_t granted;
  };
  // The default request exceeds a stock host's cap (212,992 bytes); the last row exceeds any.
  const Row rows[] = {{65536, std::min<std::size_t>(65536, cap)},
                      {std::nullopt, std::min<std::size_t>(kUdpListenerBurst * UDP_DEFAULT_MTU, cap)},
                      {static_cast<std::uint32_t>(cap + 4096), cap}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.configured.value_or(0));
    const std::size_t asked = row.configured.value_or(kUdpListenerBurst * UDP_DEFAULT_MTU);
    const std::string told = fmt::format(
        "The system caps the receive buffer of UDP listeners: {} bytes asked, {} granted (net.core.rmem_max)", asked,
        row.granted);
    std::atomic<bool> cap_told{false};
    for (int listener = 0; listener < 2; ++listener) {
      const log::CaptureSink sink;
      asio::ip::udp::socket socket(runtime::executor(runtime::QRuntime::Acc), asio::ip::udp::v4());
      const QResult<std::size_t> reported = size_listener_receive_buffer(socket, row.configured, cap_told);
      ASSERT_TRUE(reported.has_value()) << reported.error();
      EXPECT_EQ(*reported, row.granted);
      const std::vector<log::CapturedLine> lines = sink.lines();
      const auto warnings = std::count_if(lines.begin(), lines.end(), [&](const log::CapturedLine& line) {
        return line.target == "qurel::links::udp" && line.level == log::Level::warn && line.text == told;
      });
      EXPECT_EQ(warnings, row.granted < asked && listener == 0 ? 1 : 0) << "listener " << listener;
    }
  }

  const QResult<Locator> sized = rt_.block_on(manager_->new_listener(ep("udp/127.0.0.1:0#so_rcvbuf=65536")));
  EXPECT_TRUE(sized.has_value()) << sized.error();
  const QResult<Locator> unsized = rt_.block_on(manager_->new_listener(ep("udp/127.0.0.1:0#so_rcvbuf=big")));
  ASSERT_FALSE(unsized.has_value());
  EXPECT_EQ(unsized.error().message(), "Unknown UDP read buffer size argument: big");
}

}  // namespace
}  // namespace udp_listener_test
}  // namespace qurel::links
