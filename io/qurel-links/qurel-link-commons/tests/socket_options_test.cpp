#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/dscp.hpp>
#include <qurel/links/tcp_socket_config.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qurel::links {
namespace socket_options_test {
namespace {

using asio::ip::make_address;
using protocol::Parameters;

SocketAddr addr(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(Dscp, ParsesNumbersInThreeBasesAndOrsParts) {
  const std::pair<const char*, std::uint32_t> good[] = {
      {"46", 46}, {"0x2e", 46}, {"0X2E", 46}, {"0b101110", 46}, {"0B101110", 46},
      {"0x20|0x08", 40}, {"+5", 5}, {"4294967295", 4294967295u}, {"0", 0},
  };
  for (const auto& [text, value] : good) {
    const auto config = Parameters::owned(fmt::format("a=1;dscp={}", text));
    const auto parsed = parse_dscp(config);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  for (const char* text : {"", "-1", "0x", "4294967296", "0b102", "12a", "1||2", "0x1|"}) {
    const auto config = Parameters::owned(fmt::format("dscp={}", text));
    const auto parsed = parse_dscp(config);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), fmt::format("Unknown DSCP argument: {}", text));
  }
  const auto absent = parse_dscp(Parameters::from("so_sndbuf=1"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);
}

class SocketConfig : public ::testing::Test {
 protected:
  link_test::TestRuntime rt_;
  asio::any_io_executor ex_ = rt_.executor();
};

TEST_F(SocketConfig, AppliesDscpOfTheAddressFamilyAndBufferSizes) {
  const TcpSocketConfig config{.send_buffer_size = 65536, .receive_buffer_size = 131072, .dscp = 184};
  auto v4 = config.socket_with_config(ex_, addr("127.0.0.1", 0));
  ASSERT_TRUE(v4.has_value()) << v4.error();
  EXPECT_EQ(int_option(v4->native_handle(), IPPROTO_IP, IP_TOS), 184);
  // Linux doubles the requested sizes for its bookkeeping.
  EXPECT_GE(int_option(v4->native_handle(), SOL_SOCKET, SO_SNDBUF), 65536);
  EXPECT_GE(int_option(v4->native_handle(), SOL_SOCKET, SO_RCVBUF), 131072);
  auto v6 = config.socket_with_config(ex_, addr("::1", 0));
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ(int_option(v6->native_handle(), IPPROTO_IPV6, IPV6_TCLASS), 184);

  auto plain = TcpSocketConfig{}.socket_with_config(ex_, addr("127.0.0.1", 0));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(int_option(plain->native_handle(), IPPROTO_IP, IP_TOS), 0);
}

TEST_F(SocketConfig, UnknownInterfaceFailsWithTheSystemError) {
  const TcpSocketConfig config{.interface = "nosuchif0"};
  auto socket = config.socket_with_config(ex_, addr("127.0.0.1", 0));
  ASSERT_FALSE(socket.has_value());
  // Without the right to bind to a device the kernel refuses before looking the name up.
  const std::string message = socket.error().message();
  EXPECT_TRUE(message.ends_with("to interface nosuchif0: " + std::generic_category().message(ENODEV)) ||
              message.ends_with("to interface nosuchif0: " + std::generic_category().message(EPERM)))
      << message;
}

TEST_F(SocketConfig, BindsToLoopbackDeviceWhenAllowed) {
  const TcpSocketConfig config{.interface = "lo"};
  auto socket = config.socket_with_config(ex_, addr("127.0.0.1", 0));
  if (!socket && socket.error().message().ends_with(std::generic_category().message(EPERM))) {
    GTEST_SKIP() << "binding to a device needs CAP_NET_RAW";
  }
  ASSERT_TRUE(socket.has_value()) << socket.error();
  char name[32] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(socket->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
}

TEST_F(SocketConfig, ListenerReportsBoundPortAndRefusesAnAddressInUse) {
  auto first = TcpSocketConfig{}.new_listener(ex_, addr("127.0.0.1", 0));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_NE(first->local.port, 0);
  EXPECT_EQ(first->local.ip, make_address("127.0.0.1"));
  auto second = TcpSocketConfig{}.new_listener(ex_, first->local);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("{}: {}", first->local, std::generic_category().message(EADDRINUSE)));
}

TEST_F(SocketConfig, ConnectsAndRefusesMixedFamiliesBeforeConnecting) {
  auto listener = TcpSocketConfig{}.new_listener(ex_, addr("127.0.0.1", 0));
  ASSERT_TRUE(listener.has_value());
  auto link = rt_.block_on(TcpSocketConfig{.bind_address = addr("127.0.0.1", 0)}.new_link(listener->local));
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(link->peer, listener->local);
  EXPECT_EQ(link->local.ip, make_address("127.0.0.1"));

  const std::pair<TcpSocketConfig, SocketAddr> mixed[] = {
      {{.bind_address = addr("127.0.0.1", 0)}, addr("::1", 9)},
      {{.bind_address = addr("::1", 0)}, addr("127.0.0.1", 9)},
  };
  const char* texts[] = {"Protocols must match: Cannot bind to IPv4 127.0.0.1:0 and connect to IPv6 [::1]:9",
                         "Protocols must match: Cannot bind to IPv6 [::1]:0 and connect to IPv4 127.0.0.1:9"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto refused = rt_.block_on(mixed[i].first.new_link(mixed[i].second));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), texts[i]);
  }

  // A port nobody listens on: the connect error names the destination.
  const SocketAddr closed = listener->local;
  listener->acceptor.close();
  auto failed = rt_.block_on(TcpSocketConfig{}.new_link(closed));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), fmt::format("{}: {}", closed, std::generic_category().message(ECONNREFUSED)));
}

}  // namespace
}  // namespace socket_options_test
}  // namespace qurel::links
