#include "udp_peer.hpp"

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp/link_unicast_udp.hpp>
#include <qurel/links/udp/udp_locator_inspector.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/reliability.hpp>

#include <gtest/gtest.h>

#include <future>

namespace qurel::links {
namespace udp_unicast_test {
namespace {

using namespace udp_test;

EndPoint ep(std::string_view text) { return EndPoint::from_str(text).value(); }
Locator loc(std::string_view text) { return Locator::from_str(text).value(); }

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class UdpDial : public ::testing::Test {
 protected:
  UdpDial() {
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastUdp>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  QResult<LinkUnicast> dial(std::string_view endpoint) { return rt_.block_on(manager_->new_link(ep(endpoint))); }
  std::string dial_error(std::string_view endpoint) {
    QResult<LinkUnicast> link = dial(endpoint);
    EXPECT_FALSE(link.has_value()) << endpoint;
    return link ? std::string("connected") : link.error().message();
  }
  std::optional<QResult<std::size_t>> read(const LinkUnicast& link, std::span<std::uint8_t> buffer) {
    return rt_.block_on(within(link->read(buffer, 0)));
  }

  link_test::TestRuntime rt_{4};
  std::shared_ptr<LinkManagerUnicastUdp> manager_;
  std::optional<NewLinkReceiver> receiver_;
  Peer peer_{rt_.executor()};
};

TEST_F(UdpDial, ConnectedLinkCarriesOneBatchPerDatagram) {
  const std::string at = to_string(peer_.local());
  for (const std::string& endpoint : {"udp/" + at, "udp/" + at + "?rel=0"}) {
    const LinkUnicast link = dial(endpoint).value();
    auto& udp = dynamic_cast<LinkUnicastUdp&>(link.primary());
    EXPECT_NE(udp.src_addr().port, 0);
    EXPECT_EQ(link->get_src(), loc("udp/" + to_string(udp.src_addr())));
    EXPECT_EQ(link->get_dst(), loc("udp/" + at));
    EXPECT_EQ(link->get_mtu(), 9216);
    EXPECT_FALSE(link->is_reliable());
    EXPECT_FALSE(link->is_streamed());
    EXPECT_FALSE(link->supports_priorities());
    EXPECT_EQ(link->get_auth_id(), LinkAuthId::udp());
    EXPECT_EQ(link->get_interface_names(), std::vector<std::string>{"lo"});
    EXPECT_EQ(link->to_string(), fmt::format("{} => {}", udp.src_addr(), at));

    const auto batch = bytes(9216, 3);
    ASSERT_TRUE(rt_.block_on(link->write_all(batch, 0)).has_value());
    auto got = peer_.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, batch);
    EXPECT_EQ(got->second, udp.src_addr());
    EXPECT_TRUE(peer_.idle());

    EXPECT_TRUE(rt_.block_on(link->close()).has_value());
    EXPECT_TRUE(rt_.block_on(link->close()).has_value());
  }
}

TEST_F(UdpDial, ADatagramLongerThanTheReadBufferIsDroppedNeverCut) {
  log::set_filter("info,qurel::links::udp=debug");
  log::CaptureSink sink;
  const LinkUnicast link = dial("udp/" + to_string(peer_.local())).value();
  const SocketAddr src = dynamic_cast<LinkUnicastUdp&>(link.primary()).src_addr();
  std::vector<std::uint8_t> buffer(9216);
  for (const std::size_t size : {std::size_t{9217}, std::size_t{65507}}) {
    peer_.send_to(bytes(size, 1), src);
    peer_.send_to(bytes(9216, 2), src);  // exactly the buffer: whole
    EXPECT_EQ(read(link, buffer).value().value(), 9216u) << size;
    EXPECT_EQ(buffer, bytes(9216, 2)) << size;
    EXPECT_TRUE(sink.contains(fmt::format("Dropped a UDP datagram of {} bytes from {}", size, peer_.local()))) << size;
  }
  log::reload_filter_from_env();
}

// A dialled link's socket belongs to the context that dialled; its reads wait on the reader's own
// context, so a reader is not held up while the dialler's thread is busy.
TEST_F(UdpDial, AConnectedLinkIsReadWhileTheContextThatDialledIsBusy) {
  BusyContext dialler;
  std::optional<LinkUnicast> link;
  std::vector<std::uint8_t> buffer(9216);
  std::future<std::optional<QResult<std::size_t>>> reading;
  // A read that stalls then ends instead of hanging the test.
  const BusyContext::Releaser releaser{dialler};

  link.emplace(dialler.run(manager_->new_link(ep("udp/" + to_string(peer_.local())))).value());
  const SocketAddr src = dynamic_cast<LinkUnicastUdp&>(link->primary()).src_addr();
  dialler.block();
  reading = std::async(std::launch::async, [&] { return read(*link, buffer); });
  // Time for the read to find nothing and wait.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  peer_.send_to(bytes(100, 9), src);
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready) << "the read stalled";
  const std::optional<QResult<std::size_t>> got = reading.get();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, 100u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 100), bytes(100, 9));
}

TEST_F(UdpDial, ReliabilityIsReadBeforeAnythingElse) {
  // An address no resolver knows: the reliability answer must come first.
  const std::pair<std::string, std::string> cases[] = {
      {"udp/nosuchhost.invalid:7447?rel=2",
       "Failed to parse reliability config for UDP endpoint 'udp/nosuchhost.invalid:7447?rel=2': "
       "InvalidReliability { found: \"2\" }"},
      {"udp/nosuchhost.invalid:7447?rel=yes",
       "Failed to parse reliability config for UDP endpoint 'udp/nosuchhost.invalid:7447?rel=yes': "
       "InvalidReliability { found: \"yes\" }"},
      {"udp/nosuchhost.invalid:7447?rel=1",
       "Reliable UDP (rel=1) needs the QUIC links, which are not built yet: udp/nosuchhost.invalid:7447?rel=1"},
  };
  for (const auto& [endpoint, text] : cases) {
    EXPECT_EQ(dial_error(endpoint), text);
    const QResult<Locator> listened = rt_.block_on(manager_->new_listener(ep(endpoint)));
    ASSERT_FALSE(listened.has_value());
    EXPECT_EQ(listened.error().message(), text);
  }
}

TEST_F(UdpDial, ConfigAndAddressErrorsHaveTheirTexts) {
  const std::string at = to_string(peer_.local());
  EXPECT_TRUE(dial_error("udp/" + at + "#iface=lo;bind=127.0.0.1:0").ends_with("at this time iface \"bind\""));
  EXPECT_EQ(dial_error("udp/" + at + "#dscp=0x"), "Unknown DSCP argument: 0x");
  const std::string multicast = dial_error("udp/224.0.0.224:7446");
  EXPECT_TRUE(multicast.starts_with(
      "Can not create a new UDP link bound to udp/224.0.0.224:7446: [No UDP unicast addresses available at "))
      << multicast;
  EXPECT_EQ(count_of(multicast, " at "), 1u) << multicast;
  const std::string bound_v6 = dial_error("udp/" + at + "#bind=[::1]:0");
  EXPECT_NE(bound_v6.find("Can not connect a new UDP link to " + at + ": "), std::string::npos) << bound_v6;
}

TEST_F(UdpDial, BindAddressBecomesTheSource) {
  const LinkUnicast link = dial(fmt::format("udp/{}#bind=127.0.0.2:0", peer_.local())).value();
  const SocketAddr src = dynamic_cast<LinkUnicastUdp&>(link.primary()).src_addr();
  EXPECT_EQ(src.ip, asio::ip::make_address("127.0.0.2"));
  ASSERT_TRUE(rt_.block_on(link->write_all(bytes(4, 0), 0)).has_value());
  EXPECT_EQ(peer_.receive().value().second, src);
}

TEST_F(UdpDial, AddressWalkKeepsOneErrorPerDestination) {
  const EndPoint endpoint = ep("udp/somewhere:7447");
  const std::vector<SocketAddr> dsts = {addr("127.0.0.1", 7447), addr("224.0.0.1", 7447), addr("::1", 7447)};
  const UdpResolver empty = [](std::string_view) -> asio::awaitable<QResult<std::vector<SocketAddr>>> {
    co_return std::vector<SocketAddr>{};
  };
  const UdpResolver refusing = [](std::string_view name) -> asio::awaitable<QResult<std::vector<SocketAddr>>> {
    co_return std::unexpected(QERR("no such name: {}", name));
  };
  const QResult<LinkUnicast> none = rt_.block_on(
      LinkManagerUnicastUdp::connect_first(endpoint, dsts, UdpConnectConfig{.bind = "nowhere:1"}, empty));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("Can not create a new UDP link bound to udp/somewhere:7447: ["));
  EXPECT_EQ(count_of(none.error().message(), "No UDP socket addr found bound to nowhere:1"), 2u) << none.error();
  const QResult<LinkUnicast> refused = rt_.block_on(
      LinkManagerUnicastUdp::connect_first(endpoint, dsts, UdpConnectConfig{.bind = "nowhere:1"}, refusing));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(count_of(refused.error().message(), "no such name: nowhere:1"), 2u) << refused.error();

  // The first destination that connects wins; the multicast one is never tried.
  const std::vector<SocketAddr> reachable = {addr("224.0.0.1", 7447), peer_.local()};
  const QResult<LinkUnicast> link =
      rt_.block_on(LinkManagerUnicastUdp::connect_first(endpoint, reachable, UdpConnectConfig{}));
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ((*link)->get_dst(), socket_addr_to_udp_locator(peer_.local()));
}

TEST(UdpInspector, ReliableOnlyWithRelOneAndMulticastByAddress) {
  EXPECT_EQ(UdpLocatorInspector::is_reliable(loc("udp/1.2.3.4:7447")).value(), false);
  EXPECT_EQ(UdpLocatorInspector::is_reliable(loc("udp/1.2.3.4:7447?rel=0")).value(), false);
  EXPECT_EQ(UdpLocatorInspector::is_reliable(loc("udp/1.2.3.4:7447?rel=1")).value(), true);
  const QResult<bool> bad = UdpLocatorInspector::is_reliable(loc("udp/1.2.3.4:7447?rel=x"));
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(bad.error().is<protocol::InvalidReliability>());

  link_test::TestRuntime rt;
  EXPECT_EQ(rt.block_on(UdpLocatorInspector::is_multicast(loc("udp/239.1.2.3:7447"))).value(), true);
  EXPECT_EQ(rt.block_on(UdpLocatorInspector::is_multicast(loc("udp/[ff02::1]:7447"))).value(), true);
  EXPECT_EQ(rt.block_on(UdpLocatorInspector::is_multicast(loc("udp/10.0.0.1:7447"))).value(), false);
  EXPECT_FALSE(rt.block_on(UdpLocatorInspector::is_multicast(loc("udp/10.0.0.1"))).has_value());
}

}  // namespace
}  // namespace udp_unicast_test
}  // namespace qurel::links
