#include <qurel/link_test/link_conformance.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/links/tcp/link_unicast_tcp.hpp>
#include <qurel/links/tcp/tcp_configurator.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qurel::links {
namespace {

using link_test::LinkConformance;
using link_test::LinkConformanceCase;

LinkManagerUnicast make_tcp(NewLinkSender sender) { return std::make_shared<LinkManagerUnicastTcp>(std::move(sender)); }

INSTANTIATE_TEST_SUITE_P(Tcp, LinkConformance,
                         ::testing::Values(LinkConformanceCase{.name = "ipv4",
                                                               .make_manager = make_tcp,
                                                               .listen_endpoint = "tcp/127.0.0.1:0",
                                                               .ready_transfers_inline = true},
                                           LinkConformanceCase{.name = "ipv6",
                                                               .make_manager = make_tcp,
                                                               .listen_endpoint = "tcp/[::1]:0",
                                                               .ready_transfers_inline = true}),
                         link_test::case_name);

EndPoint ep(std::string_view text) { return EndPoint::from_str(text).value(); }
SocketAddr addr(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

class Tcp : public ::testing::Test {
 protected:
  Tcp() {
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastTcp>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~Tcp() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }
  Locator listen(std::string_view endpoint = "tcp/127.0.0.1:0") {
    return rt_.block_on(manager_->new_listener(ep(endpoint))).value();
  }
  QError link_error(std::string_view endpoint) {
    auto link = rt_.block_on(manager_->new_link(ep(endpoint)));
    EXPECT_FALSE(link.has_value());
    return link ? QError("connected") : link.error();
  }

  link_test::TestRuntime rt_{4};
  std::shared_ptr<LinkManagerUnicastTcp> manager_;
  std::optional<NewLinkReceiver> receiver_;
};

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST_F(Tcp, AcceptedLinkIsConfiguredAndDescribesItself) {
  const Locator locator = listen();
  auto link = rt_.block_on(manager_->new_link(locator.to_endpoint())).value();
  auto accepted = rt_.block_on(receiver_->recv()).value();
  for (const LinkUnicast& l : {link, accepted}) {
    auto& tcp = dynamic_cast<LinkUnicastTcp&>(l.primary());
    EXPECT_EQ(int_option(tcp.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
    ::linger lg{};
    socklen_t len = sizeof lg;
    ASSERT_EQ(::getsockopt(tcp.native_handle(), SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 10);
    EXPECT_EQ(l->get_interface_names(), std::vector<std::string>{"lo"});
    EXPECT_TRUE(l->is_reliable());
    EXPECT_TRUE(l->is_streamed());
    EXPECT_FALSE(l->supports_priorities());
    EXPECT_EQ(l->get_auth_id(), LinkAuthId::tcp());
    EXPECT_LE(l->get_mtu(), 65495);
    EXPECT_EQ(l->to_string(), fmt::format("{} => {}", tcp.local_address(), tcp.remote_address()));
  }
  EXPECT_EQ(accepted->get_src(), locator);
  EXPECT_EQ(link->get_dst(), locator);
}

TEST_F(Tcp, EndOfStreamAndWritesAfterClose) {
  auto link = rt_.block_on(manager_->new_link(listen().to_endpoint())).value();
  auto accepted = rt_.block_on(receiver_->recv()).value();
  ASSERT_TRUE(rt_.block_on(accepted->close()).has_value());
  std::vector<std::uint8_t> buffer(8);
  EXPECT_EQ(rt_.block_on(link->read(buffer, 0)).value(), 0u);
  const QResult<void> exact = rt_.block_on(link->read_exact(buffer, 0));
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().message(), fmt::format("Read error on TCP link {}: End of file", link->to_string()));
  const std::uint8_t byte[1] = {1};
  const QResult<std::size_t> written = rt_.block_on(accepted->write(byte, 0));
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().message().starts_with(fmt::format("Write error on TCP link {}: ", accepted->to_string())))
      << written.error();
}

TEST_F(Tcp, ConfigAndAddressErrorsHaveTheirTexts) {
  const Locator locator = listen();
  const std::string at(locator.address());
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("tcp/{}#iface=lo;bind=nosuchhost.invalid:1", at),
       "Using Config options `iface` and `bind` in conjunction is unsupported at this time iface \"bind\""},
      {fmt::format("tcp/{}#so_rcvbuf=abc", at), "Unknown TCP read buffer size argument: abc"},
      {fmt::format("tcp/{}#so_sndbuf=-1", at), "Unknown TCP write buffer size argument: -1"},
      {fmt::format("tcp/{}#dscp=0x", at), "Unknown DSCP argument: 0x"},
      {"tcp/224.0.0.1:7447", "Can not create a new TCP link bound to tcp/224.0.0.1:7447: [No TCP unicast addresses available at "},
  };
  for (const auto& [endpoint, text] : cases) {
    const std::string message = link_error(endpoint).message();
    EXPECT_TRUE(message.starts_with(text)) << message;
  }
  const QResult<Locator> multicast = rt_.block_on(manager_->new_listener(ep("tcp/224.0.0.1:0")));
  ASSERT_FALSE(multicast.has_value());
  EXPECT_TRUE(multicast.error().message().starts_with(
      "Can not create a new TCP listener bound to tcp/224.0.0.1:0: [No TCP unicast addresses available at "));
  const QResult<void> unused = rt_.block_on(manager_->del_listener(ep("tcp/127.0.0.1:1")));
  ASSERT_FALSE(unused.has_value());
  EXPECT_TRUE(unused.error().message().starts_with(
      "Can not delete the TCP listener bound to tcp/127.0.0.1:1: [Can not delete the listener because it has not "
      "been found: 127.0.0.1:1 at "))
      << unused.error();
}

TEST_F(Tcp, ListenerOnAnAddressInUseFails) {
  const Locator locator = listen();
  const QResult<Locator> again = rt_.block_on(manager_->new_listener(locator.to_endpoint()));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find(fmt::format("{}: Address already in use", locator.address())),
            std::string::npos)
      << again.error();
}

TEST_F(Tcp, AddressWalkTakesTheFirstThatConnects) {
  const Locator locator = listen();
  const std::string_view at = locator.address();
  const SocketAddr good = addr("127.0.0.1", static_cast<std::uint16_t>(std::stoi(std::string(at.substr(at.rfind(':') + 1)))));
  // A port just released: nothing listens there.
  SocketAddr refused = addr("127.0.0.1", 0);
  {
    auto probe = TcpSocketConfig{}.new_listener(rt_.executor(), refused).value();
    refused = probe.local;
  }
  const EndPoint endpoint = ep("tcp/localhost:1");
  auto link = rt_.block_on(LinkManagerUnicastTcp::connect_first(endpoint, {refused, good}, TcpLinkConfig{}));
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ((*link)->get_dst(), locator);

  auto none = rt_.block_on(LinkManagerUnicastTcp::connect_first(endpoint, {refused, refused}, TcpLinkConfig{}));
  ASSERT_FALSE(none.has_value());
  const std::string message = none.error().message();
  const std::string one = fmt::format("{}: Connection refused", refused);
  EXPECT_TRUE(message.starts_with("Can not create a new TCP link bound to tcp/localhost:1: [" + one)) << message;
  EXPECT_NE(message.find(one, message.find(one) + one.size()), std::string::npos) << message;
}

TEST(TcpMtu, HalfSegmentMultiplesBelowTheLimit) {
  struct Case {
    bool v6;
    std::optional<int> mss;
    std::uint16_t mtu;
  };
  const Case cases[] = {
      {false, 1448, 65160}, {false, 16344, 65376}, {true, 1428, 64974}, {false, std::nullopt, 65494},
      {true, std::nullopt, 65474}, {false, 0, 65494}, {false, 1, 65494}, {true, 1, 65474},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcp_mtu(c.v6, c.mss), c.mtu) << c.v6 << " " << c.mss.value_or(-1);
  }
}

TEST(TcpConfiguratorText, RendersTheSetSizes) {
  const TcpConfigurator configurator;
  EXPECT_EQ(configurator.inspect_config({}).value(), "");
  EXPECT_EQ(configurator.inspect_config({.so_sndbuf = 2048, .so_rcvbuf = 1024}).value(), "so_rcvbuf=1024;so_sndbuf=2048");
  EXPECT_EQ(configurator.inspect_config({.so_sndbuf = 7, .so_rcvbuf = std::nullopt}).value(), "so_sndbuf=7");
}

TEST(TcpLinkConfigReading, ReadsEveryKey) {
  link_test::TestRuntime rt;
  auto config = rt.block_on(
      TcpLinkConfig::create(protocol::Parameters::from("bind=127.0.0.1:0;dscp=0x20|0x8;so_rcvbuf=+4096;so_sndbuf=8192")));
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->socket.bind_address, addr("127.0.0.1", 0));
  EXPECT_EQ(config->socket.dscp, 40u);
  EXPECT_EQ(config->socket.receive_buffer_size, 4096u);
  EXPECT_EQ(config->socket.send_buffer_size, 8192u);
  EXPECT_EQ(config->socket.interface, std::nullopt);
  auto addrs = rt.block_on(get_tcp_addrs("[::1]:7447"));
  ASSERT_TRUE(addrs.has_value());
  EXPECT_EQ(*addrs, std::vector<SocketAddr>{addr("::1", 7447)});
  EXPECT_FALSE(rt.block_on(get_tcp_addrs("127.0.0.1")).has_value());
  EXPECT_FALSE(rt.block_on(get_tcp_addrs("127.0.0.1:70000")).has_value());
}

}  // namespace
}  // namespace qurel::links
