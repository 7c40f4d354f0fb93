#include <qurel/link_test/udp_relay.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/quic_common/quic_client.hpp>
#include <qurel/links/quic_common/quic_server.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp/link_unicast_udp.hpp>
#include <qurel/links/udp_reliability/link_unicast_quic_unsecure.hpp>
#include <qurel/log/capture_sink.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <numeric>

#include "engine_fixture.hpp"

namespace qurel::links {
namespace {

using namespace std::chrono_literals;
using link_test::UdpRelay;

std::uint16_t port_of(const Locator& locator) {
  const std::string_view address = locator.address();
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
}

// A UDP manager that carries rel=1 over QUIC, listening on loopback, and the verbs to dial it.
class ReliableUdpTest : public ::testing::Test {
 protected:
  ReliableUdpTest() {
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastUdp>(std::move(sender), reliable_udp_factory());
    receiver_.emplace(std::move(receiver));
  }
  ~ReliableUdpTest() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }

  // Listens on 127.0.0.1 with "rel=1" and `metadata`; the locator.
  Locator listen(const std::string& metadata = "", const std::string& config = "") {
    const std::string text = "udp/127.0.0.1:0?rel=1" + metadata + (config.empty() ? "" : "#" + config);
    return rt_.block_on(manager_->new_listener(EndPoint::from_str(text).value())).value();
  }
  QResult<LinkUnicast> dial(const std::string& address, const std::string& metadata = "") {
    return rt_.block_on(manager_->new_link(EndPoint::from_str("udp/" + address + "?rel=1" + metadata).value()));
  }
  LinkUnicast accepted(const LinkUnicast& from) { return quic::accepted_at_first_byte(rt_, from, *receiver_); }
  // Sends a batch of `size` counting bytes from `from` to `to` on `priority`; whether it came
  // through whole and unchanged.
  bool carries(const LinkUnicast& from, const LinkUnicast& to, std::size_t size, std::uint8_t priority) {
    std::vector<std::uint8_t> out(size);
    std::iota(out.begin(), out.end(), std::uint8_t{7});
    std::vector<std::uint8_t> in(size);
    if (!rt_.block_on(from->write_all(out, priority))) return false;
    if (!rt_.block_on(to->read_exact(in, priority))) return false;
    return in == out;
  }

  link_test::TestRuntime rt_{4};
  LinkManagerUnicast manager_;
  std::optional<NewLinkReceiver> receiver_;
};

TEST_F(ReliableUdpTest, EachModeGivesReliableUdpLinks) {
  struct Row {
    const char* name;
    std::string metadata;
    bool priorities;
    bool pair;
  };
  const Row rows[] = {
      {"single stream", ";multistream=0", false, false},
      {"multistream left at auto", "", true, false},
      {"mixed reliability", ";multistream=0;mixed_rel=1", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint16_t port = port_of(listen(row.metadata));
    const std::string address = fmt::format("127.0.0.1:{}", port);
    const LinkUnicast link = dial(address, row.metadata).value();
    const LinkUnicast peer = accepted(link);
    for (const LinkUnicast* end : {&link, &peer}) {
      EXPECT_NE(dynamic_cast<LinkUnicastUdp*>(&end->primary()), nullptr);
      EXPECT_TRUE((*end)->is_reliable());
      EXPECT_TRUE((*end)->is_streamed());
      EXPECT_EQ((*end)->get_mtu(), 65535);
      EXPECT_EQ((*end)->supports_priorities(), row.priorities);
      EXPECT_EQ((*end)->get_auth_id(), LinkAuthId::udp());
      EXPECT_EQ((*end)->get_src().protocol(), "udp");
      EXPECT_EQ((*end)->get_src().metadata().as_str(), "");
      EXPECT_EQ((*end)->get_dst().protocol(), "udp");
      ASSERT_EQ(end->is_pair(), row.pair);
    }
    EXPECT_EQ(peer->get_src().address(), address);
    EXPECT_EQ(link->get_dst().address(), address);
    // Both ways, on the stream of each priority the mode has (255: the first), and a batch as
    // large as the MTU.
    const std::vector<std::uint8_t> priorities = row.priorities ? std::vector<std::uint8_t>{0, 3, 7}
                                                                : std::vector<std::uint8_t>{0, 255};
    for (const std::uint8_t priority : priorities) {
      EXPECT_TRUE(carries(link, peer, 1500, priority)) << int(priority);
      EXPECT_TRUE(carries(peer, link, 65535, priority)) << int(priority);
    }
    if (row.pair) {
      for (const LinkUnicast* end : {&link, &peer}) {
        const LinkUnicastTrait& datagram = *end->secondary();
        EXPECT_FALSE(datagram.is_reliable());
        EXPECT_EQ(datagram.get_src().protocol(), "udp");
        EXPECT_EQ(datagram.get_src().metadata().as_str(), "rel=0");
        EXPECT_EQ(datagram.get_auth_id(), LinkAuthId::udp());
      }
      // The dialling side names the endpoint it dialled; the listener the peer's address.
      EXPECT_EQ(link.secondary()->get_dst().as_str(), "udp/" + address + "?rel=1;multistream=0;mixed_rel=1");
      EXPECT_EQ(peer.secondary()->get_dst(), peer->get_dst());
      std::array<std::uint8_t, 300> out{};
      out.fill(9);
      ASSERT_TRUE(rt_.block_on(link.secondary()->write_all(out, 0)).has_value());
      std::array<std::uint8_t, 1024> in{};
      EXPECT_EQ(rt_.block_on(peer.secondary()->read(in, 0)).value(), out.size());
      // Closing the UDP link ends the connection the datagram half shares.
      ASSERT_TRUE(rt_.block_on(link->close()).has_value());
      EXPECT_TRUE(quic::eventually([&] { return !quic::writable(rt_, *link.secondary()); }));
    }
    ASSERT_TRUE(rt_.block_on(manager_->del_listener(EndPoint::from_str("udp/" + address).value())).has_value());
  }
}

// Awaits `connect` with a deadline: a connect whose handshake never completes ends only at
// the idle timeout. The connect is cancelled when the deadline comes first.
template <class T>
QResult<T> within(link_test::TestRuntime& rt, std::function<asio::awaitable<QResult<T>>()> connect,
                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  return rt.block_on([&]() -> asio::awaitable<QResult<T>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (connect() || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::unexpected(QError("no connection within the deadline"));
  }());
}

TEST_F(ReliableUdpTest, ProtectedAndUnprotectedPeersCannotConnect) {
  // An unprotected client against a protected listener (same streams and protocols).
  const test_pki::TestCa ca = test_pki::TestCa::root();
  const test_pki::IssuedCert cert = ca.server();
  ListenersUnicastIP protected_table;
  auto [protected_sender, protected_receiver] = make_new_link_channel();
  const EndPoint protected_listen =
      EndPoint::from_str("quic/127.0.0.1:0?multistream=0#" + quic::server_keys(cert)).value();
  const Locator protected_at =
      rt_.block_on(quic::add_quic_listener(protected_table, std::move(protected_sender), protected_listen, true, true,
                                           100ms, &LinkUnicastQuicUnsecure::accept))
          .value();
  const EndPoint plain_dial =
      EndPoint::from_str(fmt::format("udp/127.0.0.1:{}?rel=1;multistream=0", port_of(protected_at))).value();
  const QResult<LinkUnicast> plain_to_secure =
      within<LinkUnicast>(rt_, [&] { return manager_->new_link(plain_dial); }, 3s);
  EXPECT_FALSE(plain_to_secure.has_value());

  // A protected client against an unprotected listener.
  const std::uint16_t port = port_of(listen(";multistream=0"));
  const EndPoint secure_dial =
      EndPoint::from_str(fmt::format("quic/127.0.0.1:{}?multistream=0#root_ca_certificate_raw={}", port, ca.cert_pem()))
          .value();
  const QResult<quic::QuicClient> secure_to_plain = within<quic::QuicClient>(
      rt_, [&] { return quic::QuicClient::create(secure_dial, /*stream_mode=*/true, /*secure=*/true); }, 3s);
  EXPECT_FALSE(secure_to_plain.has_value());
  // Neither listener made a link.
  const auto nothing = [this](NewLinkReceiver& receiver) {
    using namespace asio::experimental::awaitable_operators;
    return rt_.block_on([&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      auto got = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
      co_return got.index() == 1;
    }());
  };
  EXPECT_TRUE(nothing(*receiver_));
  EXPECT_TRUE(nothing(protected_receiver));
  (void)rt_.block_on(protected_table.del_listener(SocketAddr{asio::ip::make_address("127.0.0.1"),
                                                             port_of(protected_at)}));
}

TEST_F(ReliableUdpTest, MakesLinksSilentlyAndReadErrorsNameNoAddress) {
  log::CaptureSink logs;
  // Expiry monitoring asked for: reliable UDP has no certificate to watch and says nothing.
  const std::uint16_t port = port_of(listen(";multistream=0", "close_link_on_expiration=true"));
  const LinkUnicast link = dial(fmt::format("127.0.0.1:{}", port), ";multistream=0").value();
  const LinkUnicast peer = accepted(link);
  EXPECT_FALSE(logs.contains("expiration"));
  EXPECT_FALSE(logs.contains("certificate"));

  ASSERT_TRUE(rt_.block_on(link->close()).has_value());
  std::array<std::uint8_t, 16> in{};
  QResult<void> read = rt_.block_on(peer->read_exact(in, 0));
  ASSERT_FALSE(read.has_value());
  const std::string text = read.error().message();
  EXPECT_TRUE(text.starts_with("Read error on QUIC link: ")) << text;
  EXPECT_GT(text.size(), std::string_view("Read error on QUIC link: ").size()) << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("=>"), std::string::npos) << text;
}

// A caller's try_write sends on its own thread: the bytes are taken at once (nothing awaited,
// no write loop), reach the peer in order, and a closed connection fails them with write's text.
TEST_F(ReliableUdpTest, TryWritesSendOnTheCallersThread) {
  const std::uint16_t port = port_of(listen(";multistream=0"));
  const LinkUnicast link = dial(fmt::format("127.0.0.1:{}", port), ";multistream=0").value();
  const LinkUnicast peer = accepted(link);
  const std::string head = "length:";
  const std::string body = "batch-body";
  const std::string single = "+one";
  const std::span<const std::uint8_t> two[] = {
      {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()},
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}};
  const QResult<std::size_t> taken = link->try_write_vectored(two, 0);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(*taken, head.size() + body.size());
  const QResult<std::size_t> one =
      link->try_write({reinterpret_cast<const std::uint8_t*>(single.data()), single.size()}, 0);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(*one, single.size());
  const std::string expected = head + body + single;
  std::vector<std::uint8_t> in(expected.size());
  ASSERT_TRUE(rt_.block_on(peer->read_exact(in, 0)).has_value());
  EXPECT_EQ(std::string(in.begin(), in.end()), expected);

  ASSERT_TRUE(rt_.block_on(link->close()).has_value());
  const QResult<std::size_t> written = rt_.block_on(link->write(in, 0));
  ASSERT_FALSE(written.has_value());
  const QResult<std::size_t> tried = link->try_write(in, 0);
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().message(), written.error().message());
  EXPECT_TRUE(tried.error().message().starts_with("Write error on QUIC link: ")) << tried.error();
}

TEST_F(ReliableUdpTest, BatchesAreReadableOnThePath) {
  const std::uint16_t port = port_of(listen(";multistream=0"));
  UdpRelay relay(SocketAddr{asio::ip::make_address("127.0.0.1"), port});
  const LinkUnicast link = dial(to_string(relay.address()), ";multistream=0").value();
  const LinkUnicast peer = accepted(link);
  const std::string marker = "reliable-udp-batch-in-the-clear";
  const std::vector<std::uint8_t> batch(marker.begin(), marker.end());
  ASSERT_TRUE(rt_.block_on(link->write_all(batch, 0)).has_value());
  std::vector<std::uint8_t> in(batch.size());
  ASSERT_TRUE(rt_.block_on(peer->read_exact(in, 0)).has_value());
  EXPECT_EQ(in, batch);
  const auto captured = relay.captured();
  const bool seen = std::any_of(captured.begin(), captured.end(), [&](const UdpRelay::Datagram& datagram) {
    return datagram.direction == UdpRelay::Direction::ToServer &&
           std::search(datagram.bytes.begin(), datagram.bytes.end(), batch.begin(), batch.end()) !=
               datagram.bytes.end();
  });
  EXPECT_TRUE(seen);
}

TEST_F(ReliableUdpTest, ReliableListenersAreListedAndRemovedLikePlainOnes) {
  const Locator reliable = listen(";multistream=0");
  const Locator plain = rt_.block_on(manager_->new_listener(EndPoint::from_str("udp/127.0.0.1:0").value())).value();
  EXPECT_EQ(reliable.as_str(), fmt::format("udp/127.0.0.1:{}?rel=1;multistream=0", port_of(reliable)));
  std::vector<std::string> listed;
  for (const EndPoint& endpoint : rt_.block_on(manager_->get_listeners())) listed.emplace_back(endpoint.as_str());
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected{std::string(reliable.as_str()), std::string(plain.as_str())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  const EndPoint reliable_at = EndPoint::from_str(fmt::format("udp/127.0.0.1:{}", port_of(reliable))).value();
  ASSERT_TRUE(rt_.block_on(manager_->del_listener(reliable_at)).has_value());
  ASSERT_EQ(rt_.block_on(manager_->get_locators()), std::vector<Locator>{plain});
  const QResult<void> again = rt_.block_on(manager_->del_listener(reliable_at));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<ListenerNotFound>());
  // The port is free again: a new reliable listener may take it.
  const EndPoint retake = EndPoint::from_str(fmt::format("udp/127.0.0.1:{}?rel=1", port_of(reliable))).value();
  const QResult<Locator> retaken = rt_.block_on(manager_->new_listener(retake));
  EXPECT_TRUE(retaken.has_value()) << retaken.error();
}

}  // namespace
}  // namespace qurel::links
