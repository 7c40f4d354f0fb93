#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/interface_names.hpp>
#include <qurel/links/link.hpp>
#include <qurel/links/link_multicast.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace qurel::links {
namespace link_object_test {
namespace {

using protocol::Priority;

Locator loc(std::string_view text) { return Locator::from_str(text).value(); }

// A link object that answers from fixed values; its data operations are never called here.
class FakeLink : public LinkUnicastTrait {
 public:
  FakeLink(std::string_view src, std::string_view dst, std::uint16_t mtu, LinkAuthId id)
      : src_(loc(src)), dst_(loc(dst)), mtu_(mtu), id_(std::move(id)) {}
  std::uint16_t get_mtu() const override { return mtu_; }
  const Locator& get_src() const override { return src_; }
  const Locator& get_dst() const override { return dst_; }
  bool is_reliable() const override { return true; }
  bool is_streamed() const override { return true; }
  std::vector<std::string> get_interface_names() const override { return {"lo", "eth0"}; }
  const LinkAuthId& get_auth_id() const override { return id_; }
  bool supports_priorities() const override { return false; }
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> b, std::uint8_t) override {
    co_return b.size();
  }
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t>, std::uint8_t) override { co_return QResult<void>{}; }
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t>, std::uint8_t) override { co_return 0; }
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t>, std::uint8_t) override { co_return QResult<void>{}; }
  asio::awaitable<QResult<void>> close() override { co_return QResult<void>{}; }
  std::string to_string() const override { return "fake"; }

 private:
  Locator src_, dst_;
  std::uint16_t mtu_;
  LinkAuthId id_;
};

class FakeMulticast : public LinkMulticastTrait {
 public:
  std::uint16_t get_mtu() const override { return 9216; }
  const Locator& get_src() const override { return src_; }
  const Locator& get_dst() const override { return dst_; }
  const LinkAuthId& get_auth_id() const override { return id_; }
  bool is_reliable() const override { return false; }
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> b) override { co_return b.size(); }
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t>) override { co_return QResult<void>{}; }
  asio::awaitable<QResult<MulticastRead>> read(std::span<std::uint8_t>) override {
    co_return MulticastRead{0, src_};
  }
  asio::awaitable<QResult<void>> close() override { co_return QResult<void>{}; }

 private:
  Locator src_ = loc("udp/10.0.0.2:7447");
  Locator dst_ = loc("udp/224.0.0.224:7446");
  LinkAuthId id_ = LinkAuthId::udp();
};

PriorityRange range(std::uint8_t a, std::uint8_t b) {
  return PriorityRange::make(static_cast<Priority>(a), static_cast<Priority>(b)).value();
}

TEST(PatchedLocator, WritesRelAndPrioSorted) {
  struct Case {
    const char* name;
    const char* in;
    std::optional<PriorityRange> prio = std::nullopt;
    std::optional<Reliability> rel = std::nullopt;
    const char* out = "";
  };
  const Case cases[] = {
      {.name = "nothing", .in = "tcp/10.0.0.1:7447?b=2", .out = "tcp/10.0.0.1:7447?b=2"},
      {.name = "both",
       .in = "tcp/10.0.0.1:7447",
       .prio = range(0, 7),
       .rel = Reliability::BestEffort,
       .out = "tcp/10.0.0.1:7447?prio=0-7;rel=0"},
      {.name = "rel replaced, others kept",
       .in = "tcp/10.0.0.1:7447?z=9;rel=0;a=1",
       .rel = Reliability::Reliable,
       .out = "tcp/10.0.0.1:7447?a=1;rel=1;z=9"},
      {.name = "prio alone", .in = "udp/[::1]:7447", .prio = range(1, 5), .out = "udp/[::1]:7447?prio=1-5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Link::to_patched_locator(loc(c.in), c.prio, c.rel).as_str(), c.out) << c.name;
  }
}

TEST(LinkDescriptor, UnicastDescribesThePrimary) {
  auto primary = std::make_shared<FakeLink>("tcp/127.0.0.1:1000", "tcp/127.0.0.1:2000", 1500,
                                            LinkAuthId::tls(std::string("node-a")));
  auto secondary = std::make_shared<FakeLink>("udp/127.0.0.1:3", "udp/127.0.0.1:4", 9, LinkAuthId::udp());
  for (const LinkUnicast& handle : {LinkUnicast::single(primary), LinkUnicast::pair(primary, secondary)}) {
    const Link link = Link::new_unicast(handle, range(0, 7), Reliability::Reliable);
    EXPECT_EQ(link.src.as_str(), "tcp/127.0.0.1:1000?prio=0-7;rel=1");
    EXPECT_EQ(link.dst.as_str(), "tcp/127.0.0.1:2000?prio=0-7;rel=1");
    EXPECT_EQ(link.group, std::nullopt);
    EXPECT_EQ(link.mtu, 1500);
    EXPECT_TRUE(link.is_streamed);
    EXPECT_EQ(link.interfaces, (std::vector<std::string>{"lo", "eth0"}));
    EXPECT_EQ(link.auth_identifier, LinkAuthId::tls(std::string("node-a")));
    EXPECT_EQ(link.to_string(), "tcp/127.0.0.1:1000?prio=0-7;rel=1 => tcp/127.0.0.1:2000?prio=0-7;rel=1");
    EXPECT_EQ(link.debug_string(),
              "Link { src: tcp/127.0.0.1:1000?prio=0-7;rel=1, dst: tcp/127.0.0.1:2000?prio=0-7;rel=1, group: None, "
              "mtu: 1500, is_streamed: true, interfaces: [\"lo\", \"eth0\"], auth_identifier: Tls(Some(\"node-a\")), "
              "priorities: Some(0-7), reliability: Some(Reliable) }");
    EXPECT_EQ(fmt::format("{}", handle), "tcp/127.0.0.1:1000 => tcp/127.0.0.1:2000");
    EXPECT_EQ(handle.debug_string(),
              "Link { src: tcp/127.0.0.1:1000, dst: tcp/127.0.0.1:2000, mtu: 1500, is_reliable: true, "
              "is_streamed: true }");
  }
  const Link bare = Link::new_unicast(LinkUnicast::single(primary), std::nullopt, std::nullopt);
  EXPECT_EQ(bare.src.as_str(), "tcp/127.0.0.1:1000");
  EXPECT_EQ(bare.priorities, std::nullopt);
}

TEST(LinkDescriptor, MulticastHasGroupAndNoNegotiatedValues) {
  const LinkMulticast handle(std::make_shared<FakeMulticast>());
  const Link link = Link::new_multicast(handle);
  EXPECT_EQ(link.src.as_str(), "udp/10.0.0.2:7447");
  EXPECT_EQ(link.group, link.dst);
  EXPECT_EQ(link.dst.as_str(), "udp/224.0.0.224:7446");
  EXPECT_FALSE(link.is_streamed);
  EXPECT_TRUE(link.interfaces.empty());
  EXPECT_EQ(link.priorities, std::nullopt);
  EXPECT_EQ(link.reliability, std::nullopt);
  EXPECT_EQ(link.mtu, 9216);
  EXPECT_EQ(fmt::format("{}", handle), "udp/10.0.0.2:7447 => udp/224.0.0.224:7446");
}

TEST(LinkAuthIdForm, DebugFormsFollowTheVariant) {
  const std::pair<LinkAuthId, const char*> cases[] = {
      {LinkAuthId::tls(std::nullopt), "Tls(None)"},
      {LinkAuthId::tls(std::string("a\"b")), "Tls(Some(\"a\\\"b\"))"},
      {LinkAuthId::quic(std::string("cn")), "Quic(Some(\"cn\"))"},
      {LinkAuthId::quic(std::nullopt), "Quic(None)"},
      {LinkAuthId::tcp(), "Tcp"},
      {LinkAuthId::udp(), "Udp"},
      {LinkAuthId::serial(), "Serial"},
      {LinkAuthId::unixpipe(), "Unixpipe"},
      {LinkAuthId::unixsock_stream(), "UnixsockStream"},
      {LinkAuthId::vsock(), "Vsock"},
      {LinkAuthId::ws(), "Ws"},
  };
  for (const auto& [id, text] : cases) {
    EXPECT_EQ(fmt::format("{}", id), text);
  }
}

TEST(InterfaceNames, LoopbackIsLoAndForeignAddressIsNone) {
  EXPECT_EQ(get_ip_interface_names({asio::ip::make_address("127.0.0.1"), 0}), std::vector<std::string>{"lo"});
  EXPECT_TRUE(get_ip_interface_names({asio::ip::make_address("203.0.113.9"), 7447}).empty());
}

TEST(SocketAddrText, Ipv6HasBracketsAndNumericScope) {
  EXPECT_EQ(to_string({asio::ip::make_address("10.0.0.1"), 7447}), "10.0.0.1:7447");
  EXPECT_EQ(to_string({asio::ip::make_address("::1"), 80}), "[::1]:80");
  EXPECT_EQ(to_string({asio::ip::address_v6(asio::ip::make_address_v6("fe80::1").to_bytes(), 3), 5}),
            "[fe80::1%3]:5");
}

LinkUnicast fake(int producer, int index) {
  return LinkUnicast::single(std::make_shared<FakeLink>(fmt::format("tcp/10.0.0.{}:{}", producer, index + 1),
                                                        "tcp/10.0.0.9:1", 1, LinkAuthId::tcp()));
}

TEST(NewLinkChannel, ProducersItemsArriveInTheirOrder) {
  link_test::TestRuntime rt;
  auto [sender, receiver] = make_new_link_channel();
  constexpr int kPerProducer = 200;
  std::vector<std::thread> producers;
  for (int p = 1; p <= 3; ++p) {
    producers.emplace_back([s = sender, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(s.send(fake(p, i)).has_value());
      }
    });
  }
  { auto drop = std::move(sender); }
  // Receives concurrently with the producers, then sees the end once all senders are gone.
  const std::vector<std::string> got = rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (auto link = co_await receiver.recv()) {
      seen.push_back(std::string((*link)->get_src().address()));
    }
    co_return seen;
  }());
  for (auto& t : producers) {
    t.join();
  }
  ASSERT_EQ(got.size(), 3u * kPerProducer);
  int next[4] = {0, 1, 1, 1};
  for (const std::string& address : got) {
    const int p = address[7] - '0';
    const int port = std::stoi(address.substr(address.find(':') + 1));
    EXPECT_EQ(port, next[p]) << address;
    next[p] = port + 1;
  }
}

TEST(NewLinkChannel, SendAfterReceiverIsGoneFailsAndLogsTheCaller) {
  auto [sender, receiver] = make_new_link_channel();
  ASSERT_TRUE(sender.send(fake(1, 0)).has_value());
  EXPECT_TRUE(receiver.try_recv().has_value());
  EXPECT_FALSE(receiver.try_recv().has_value());
  { auto drop = std::move(receiver); }
  const QResult<void> sent = sender.send(fake(1, 1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().message().find("closed"), std::string::npos);

  log::CaptureSink sink;
  const int line = __LINE__ + 1;
  sender.send_or_log(fake(1, 2));
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_EQ(lines[0].text, fmt::format("{}-{}: {}", __FILE__, line, sent.error().message()));
}

}  // namespace
}  // namespace link_object_test
}  // namespace qurel::links
