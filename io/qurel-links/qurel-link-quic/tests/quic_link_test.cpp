#include <qurel/link_test/fake_expiration_clock.hpp>
#include <qurel/link_test/link_conformance.hpp>
#include <qurel/link_test/udp_relay.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/quic/link_manager_unicast_quic.hpp>
#include <qurel/links/quic/link_unicast_quic.hpp>
#include <qurel/links/quic/quic_locator_inspector.hpp>
#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/links/quic_common/quic_client.hpp>
#include <qurel/links/quic_datagram/quic_datagram_locator_inspector.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/protocol/reliability.hpp>

#include <atomic>
#include <future>

#include "engine_fixture.hpp"

namespace qurel::links {
namespace {

using namespace std::chrono_literals;
using link_test::LinkConformance;
using link_test::LinkConformanceCase;

// One CA per test process; the conformance rows need its texts before any test runs.
const test_pki::TestCa& test_ca() {
  static const test_pki::TestCa ca = test_pki::TestCa::root();
  return ca;
}
const test_pki::IssuedCert& server_cert() {
  static const test_pki::IssuedCert cert = test_ca().server();
  return cert;
}
std::string listen_keys() { return quic::server_keys(server_cert()); }
std::string trust() { return "root_ca_certificate_raw=" + test_ca().cert_pem(); }

LinkManagerUnicast make_quic(NewLinkSender sender) { return std::make_shared<LinkManagerUnicastQuic>(std::move(sender)); }

INSTANTIATE_TEST_SUITE_P(Quic, LinkConformance,
                         ::testing::Values(LinkConformanceCase{.name = "ipv4",
                                                               .make_manager = make_quic,
                                                               .listen_endpoint = "quic/127.0.0.1:0#" + listen_keys(),
                                                               .ends_name_each_other = false,
                                                               .close_reads_as_error = true,
                                                               .connect_config = trust(),
                                                               .accepted_after_first_byte = true},
                                           LinkConformanceCase{.name = "ipv6",
                                                               .make_manager = make_quic,
                                                               .listen_endpoint = "quic/[::1]:0#" + listen_keys(),
                                                               .ends_name_each_other = false,
                                                               .close_reads_as_error = true,
                                                               .connect_config = trust(),
                                                               .accepted_after_first_byte = true}),
                         link_test::case_name);

// A QUIC manager listening on loopback, and the verbs to dial it.
class QuicLinkTest : public ::testing::Test {
 protected:
  QuicLinkTest() {
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastQuic>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~QuicLinkTest() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }

  // Listens on 127.0.0.1 with `metadata` and `config` (the server keys added); the port.
  std::uint16_t listen(const std::string& metadata = "", const std::string& config = "") {
    const std::string text = "quic/127.0.0.1:0" + metadata + "#" + listen_keys() + (config.empty() ? "" : ";" + config);
    const Locator locator = rt_.block_on(manager_->new_listener(EndPoint::from_str(text).value())).value();
    const std::string_view address = locator.address();
    return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
  }
  QResult<LinkUnicast> dial(const std::string& address, const std::string& metadata = "",
                            const std::string& config = "") {
    const std::string text = "quic/" + address + metadata + "#" + trust() + (config.empty() ? "" : ";" + config);
    return rt_.block_on(manager_->new_link(EndPoint::from_str(text).value()));
  }
  LinkUnicast accepted(const LinkUnicast& from) { return quic::accepted_at_first_byte(rt_, from, *receiver_); }
  bool writable(const LinkUnicast& link) { return quic::writable(rt_, link.primary()); }

  link_test::TestRuntime rt_{4};
  LinkManagerUnicast manager_;
  std::optional<NewLinkReceiver> receiver_;
};

TEST_F(QuicLinkTest, AgreedProtocolDecidesPrioritiesAndThePair) {
  struct Row {
    const char* name;
    std::string metadata;
    bool priorities;
    bool pair;
  };
  const Row rows[] = {
      {"qurel", "?multistream=0", false, false},
      {"qurel-mr", "?multistream=0;mixed_rel=1", false, true},
      {"qurel-ms", "", true, false},
      {"qurel-ms-mr", "?mixed_rel=1", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint16_t port = listen(row.metadata);
    const LinkUnicast link = dial(fmt::format("127.0.0.1:{}", port), row.metadata).value();
    const LinkUnicast peer = accepted(link);
    for (const LinkUnicast* end : {&link, &peer}) {
      EXPECT_EQ((*end)->supports_priorities(), row.priorities);
      EXPECT_TRUE((*end)->is_reliable());
      EXPECT_TRUE((*end)->is_streamed());
      EXPECT_EQ((*end)->get_mtu(), 65535);
      EXPECT_EQ((*end)->get_auth_id().kind(), LinkAuthId::Kind::Quic);
      ASSERT_EQ(end->is_pair(), row.pair);
    }
    if (row.pair) {
      EXPECT_FALSE(link.secondary()->is_reliable());
      EXPECT_EQ(link.secondary()->get_src().metadata().get("rel"), "0");
      EXPECT_EQ(link.secondary()->get_dst(), link->get_dst());
      EXPECT_EQ(peer.secondary()->get_dst(), peer->get_dst());
    }
    EXPECT_TRUE(rt_.block_on(manager_->del_listener(EndPoint::from_str(fmt::format("quic/127.0.0.1:{}", port)).value()))
                    .has_value());
  }
}

TEST_F(QuicLinkTest, ClosingEitherLinkOfAPairClosesBoth) {
  for (const bool close_datagram_half : {false, true}) {
    SCOPED_TRACE(close_datagram_half ? "datagram half" : "stream half");
    const std::uint16_t port = listen("?mixed_rel=1");
    const LinkUnicast link = dial(fmt::format("127.0.0.1:{}", port), "?mixed_rel=1").value();
    const LinkUnicast peer = accepted(link);
    ASSERT_TRUE(link.is_pair());
    EXPECT_TRUE(writable(link));
    LinkUnicastTrait& closed = close_datagram_half ? *link.secondary() : link.primary();
    ASSERT_TRUE(rt_.block_on(closed.close()).has_value());
    EXPECT_FALSE(writable(link));
    EXPECT_FALSE(rt_.block_on(link.secondary()->write_all(std::vector<std::uint8_t>(10), 0)).has_value());
    // The peer's links end too: it reads the byte written before, then the end.
    std::vector<std::uint8_t> got(2);
    EXPECT_FALSE(rt_.block_on(peer->read_exact(got, 0)).has_value());
    (void)rt_.block_on(manager_->del_listener(EndPoint::from_str(fmt::format("quic/127.0.0.1:{}", port)).value()));
  }
}

// A Background message written just before the close reaches the peer, though its packet is
// lost once and the peer waits on its empty Control stream first: the close waits for the
// bytes to be acknowledged, and the Control read is told of the end only after they were read.
TEST_F(QuicLinkTest, BytesWrittenJustBeforeTheCloseAreReadBeforeAnyStreamEnds) {
  const std::uint16_t port = listen("?multistream=1");
  // A longer round trip makes the peer's draining period outlast the test's steps.
  link_test::UdpRelay relay(SocketAddr{asio::ip::make_address("127.0.0.1"), port});
  relay.set_delay(20ms);
  const LinkUnicast link = dial(fmt::format("127.0.0.1:{}", relay.address().port), "?multistream=1").value();
  const LinkUnicast peer = accepted(link);
  ASSERT_TRUE(peer->supports_priorities());
  std::atomic<bool> dropped{false};
  relay.set_drop([&](const link_test::UdpRelay::Datagram& d) {
    return d.direction == link_test::UdpRelay::Direction::ToServer && d.bytes.size() > 600 && !dropped.exchange(true);
  });
  constexpr std::uint8_t kBackground = 7;
  std::vector<std::uint8_t> last(2000);
  for (std::size_t i = 0; i < last.size(); ++i) last[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(rt_.block_on(link->write_all(last, kBackground)).has_value());
  ASSERT_TRUE(rt_.block_on(link->close()).has_value());

  std::vector<std::uint8_t> control(1);
  auto control_end = std::async(std::launch::async, [&] { return rt_.block_on(peer->read_exact(control, 0)); });
  std::vector<std::uint8_t> got(last.size());
  ASSERT_TRUE(rt_.block_on(peer->read_exact(got, kBackground)).has_value());
  EXPECT_TRUE(got == last);
  EXPECT_EQ(relay.dropped(), 1u);
  EXPECT_FALSE(control_end.get().has_value());
  // Only now does the Background stream end too.
  std::vector<std::uint8_t> more(1);
  EXPECT_FALSE(rt_.block_on(peer->read_exact(more, kBackground)).has_value());
}

TEST_F(QuicLinkTest, EndsNameTheDialledEndpointAndThePeersSocket) {
  const std::uint16_t port = listen();
  const LinkUnicast link = dial(fmt::format("localhost:{}", port), "?multistream=1").value();
  const LinkUnicast peer = accepted(link);
  EXPECT_EQ(link->get_dst().as_str(), fmt::format("quic/localhost:{}?multistream=1", port));
  EXPECT_EQ(peer->get_src().as_str(), fmt::format("quic/127.0.0.1:{}", port));
  // The client's socket is bound to the unspecified address; the listener sees its port.
  const std::string_view src = link->get_src().address();
  EXPECT_EQ(peer->get_dst().as_str(), fmt::format("quic/127.0.0.1:{}", src.substr(src.rfind(':') + 1)));
  EXPECT_EQ(link->get_auth_id().common_name(), "localhost");
  EXPECT_EQ(peer->get_auth_id().common_name(), std::nullopt);
}

TEST_F(QuicLinkTest, ReadAndWriteErrorsNameTheLink) {
  listen();
  const std::uint16_t port = listen();
  const LinkUnicast link = dial(fmt::format("127.0.0.1:{}", port)).value();
  const LinkUnicast peer = accepted(link);
  ASSERT_TRUE(rt_.block_on(peer->close()).has_value());
  std::vector<std::uint8_t> got(4);
  const QResult<void> read = rt_.block_on(link->read_exact(got, 0));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message().starts_with("Read error on QUIC link " + link->to_string() + ": "))
      << read.error();
  const QResult<void> written = rt_.block_on(link->write_all(got, 3));
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().message().starts_with("Write error on QUIC link " + link->to_string() + ": "))
      << written.error();
  const QResult<std::size_t> tried = link->try_write(got, 3);
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().message(), written.error().message());
}

TEST_F(QuicLinkTest, OutgoingLinksArePolledAndAcceptedOnesAreNot) {
  const std::uint16_t port = listen();
  const LinkUnicast link = dial(fmt::format("127.0.0.1:{}", port)).value();
  const LinkUnicast peer = accepted(link);
  ASSERT_TRUE(quic::eventually([] { return stats::snapshot_all().size() == 1; }));
  const QuicStats record = stats::snapshot_all().front();
  EXPECT_TRUE(record.is_multistream);
  EXPECT_FALSE(record.is_mixed_rel);
  auto* quic_link = dynamic_cast<LinkUnicastQuic*>(&link.primary());
  ASSERT_NE(quic_link, nullptr);
  EXPECT_EQ(record.connection_id, quic_link->connection().connection().id());
  ASSERT_TRUE(rt_.block_on(link->close()).has_value());
  EXPECT_TRUE(quic::eventually([] { return stats::snapshot_all().empty(); }));
}

TEST_F(QuicLinkTest, ListenerWatchingExpiryAcceptsAClientWithoutCertificates) {
  log::CaptureSink logs;
  const std::uint16_t port = listen("", "close_link_on_expiration=true");
  const LinkUnicast link = dial(fmt::format("127.0.0.1:{}", port)).value();
  const LinkUnicast peer = accepted(link);
  EXPECT_TRUE(logs.contains(fmt::format("Cannot monitor expiration for QUIC link 127.0.0.1:{} => ", port)));
  EXPECT_FALSE(dynamic_cast<LinkUnicastQuic*>(&peer.primary())->is_watched());
  EXPECT_FALSE(dynamic_cast<LinkUnicastQuic*>(&link.primary())->is_watched());
}

TEST_F(QuicLinkTest, ShortLivedServerCertificateClosesAWatchingClientsLink) {
  // The watchers' clock is the test's: the link may take any time to be made on a loaded
  // machine, and closes when that clock reaches the end of the server's chain, not before.
  link_test::FakeExpirationClock clock(std::chrono::system_clock::now());
  auto [sender, receiver] = make_new_link_channel();
  manager_ = std::make_shared<LinkManagerUnicastQuic>(std::move(sender), clock.manual());
  receiver_.emplace(std::move(receiver));
  const test_pki::IssuedCert brief = test_ca().server("localhost", 1h);
  const std::string keys = quic::server_keys(brief);
  const std::string text = "quic/127.0.0.1:0#" + keys;
  const Locator locator = rt_.block_on(manager_->new_listener(EndPoint::from_str(text).value())).value();
  const LinkUnicast link = rt_.block_on(manager_->new_link(EndPoint::from_str(std::string(locator.as_str()) + "#" + trust() +
                                                                              ";close_link_on_expiration=true")
                                                              .value()))
                               .value();
  const LinkUnicast peer = accepted(link);
  EXPECT_TRUE(dynamic_cast<LinkUnicastQuic*>(&link.primary())->is_watched());
  // The watcher reads the clock, then sleeps from the clock's time at the call: moving the clock
  // in between would push the sleep's end an hour on. Move it once the first sleep has begun.
  ASSERT_TRUE(clock.await_sleep_of(links::EXPIRATION_MAX_SLEEP));
  // A second before the end, the watcher sleeps that second and the link still carries bytes.
  clock.advance(brief.not_after - clock.now() - 1s);
  ASSERT_TRUE(clock.await_sleep_of(1s));
  EXPECT_TRUE(writable(link));
  clock.advance(1s);
  EXPECT_TRUE(quic::eventually([&] { return !writable(link); }, 15s));
}

TEST_F(QuicLinkTest, DeletingAListenerNeverMadeIsNotFoundAndAHostNameFindsItsAddress) {
  const QResult<void> missing = rt_.block_on(manager_->del_listener(EndPoint::from_str("quic/127.0.0.1:1").value()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<ListenerNotFound>());
  EXPECT_EQ(missing.error().message(), "Can not delete the listener because it has not been found: 127.0.0.1:1");
  const std::uint16_t port = listen();
  // "localhost" resolves to 127.0.0.1 first here, or to ::1 where it does not: accept both.
  const QResult<void> by_name =
      rt_.block_on(manager_->del_listener(EndPoint::from_str(fmt::format("quic/localhost:{}", port)).value()));
  if (by_name.has_value()) {
    EXPECT_TRUE(rt_.block_on(manager_->get_listeners()).empty());
  } else {
    EXPECT_TRUE(by_name.error().is<ListenerNotFound>()) << by_name.error();
  }
}

TEST_F(QuicLinkTest, ListeningTwiceIsAddressInUse) {
  const std::uint16_t port = listen();
  const QResult<Locator> again = rt_.block_on(
      manager_->new_listener(EndPoint::from_str(fmt::format("quic/127.0.0.1:{}#{}", port, listen_keys())).value()));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<AddressInUse>()) << again.error();
}

// close() and the expiry task against each other, on a link made over a client connection
// with a fake expiry clock.
class QuicWatchedLinkTest : public QuicLinkTest {
 protected:
  static constexpr std::chrono::system_clock::time_point kNow{std::chrono::hours(24 * 365 * 50)};

  std::shared_ptr<LinkUnicastQuic> watched(std::chrono::system_clock::time_point until, ExpirationClock clock) {
    const std::uint16_t port = listen();
    const std::string text = fmt::format("quic/127.0.0.1:{}#{}", port, trust());
    quic::QuicClient client = rt_.block_on(quic::QuicClient::create(EndPoint::from_str(text).value(), true, true)).value();
    const std::uint8_t first = 42;
    EXPECT_TRUE(rt_.block_on(client.streams->write_all({&first, 1}, 0)).has_value());
    peer_ = rt_.block_on(receiver_->recv());
    return LinkUnicastQuic::create(client.connection, client.local, Locator::from_str(text.substr(0, text.find('#'))).value(),
                                   std::move(*client.streams), LinkAuthId::quic(std::nullopt), until, std::move(clock));
  }
  std::size_t closings(const log::CaptureSink& logs, const std::string& link) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.text == "Closing QUIC link: " + link ? 1 : 0;
    return n;
  }

  std::optional<LinkUnicast> peer_;
};

TEST_F(QuicWatchedLinkTest, ExpiryClosesOnceAndTheFirstCloseReportsItsResult) {
  log::set_filter("info,qurel::links::quic=trace");
  log::CaptureSink logs;
  link_test::FakeExpirationClock clock(kNow);
  auto link = watched(kNow - 1s, clock.clock());
  EXPECT_TRUE(link->is_watched());
  EXPECT_TRUE(quic::eventually([&] { return link->connection().connection().close_reason().has_value(); }));
  EXPECT_TRUE(rt_.block_on(link->close()).has_value());
  // A second close neither waits for the task again nor stops the process.
  EXPECT_TRUE(rt_.block_on(link->close()).has_value());
  EXPECT_TRUE(logs.contains("remote certificate chain expired"));
  EXPECT_EQ(closings(logs, link->to_string()), 2u);
  log::reload_filter_from_env();
}

TEST_F(QuicWatchedLinkTest, CloseFirstStopsTheWatcherAndALaterExpireClosesNothing) {
  log::set_filter("info,qurel::links::quic=trace");
  log::CaptureSink logs;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> sleeper_ended = ended->get_future();
  link_test::FakeExpirationClock clock(kNow);
  auto link = watched(kNow + 24h * 365, clock.blocking(ended));
  EXPECT_TRUE(rt_.block_on(link->close()).has_value());
  EXPECT_EQ(sleeper_ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(rt_.block_on(link->expire()).has_value());
  EXPECT_EQ(closings(logs, link->to_string()), 1u);
  EXPECT_FALSE(logs.contains("remote certificate chain expired"));
  log::reload_filter_from_env();
}

TEST(QuicLocators, StreamAndDatagramInspectorsReadRelTheirOwnWay) {
  struct Row {
    const char* locator;
    std::string stream;
    std::string datagram;
  };
  const Row rows[] = {
      {"quic/1.2.3.4:7447", "true", "false"},
      {"quic/1.2.3.4:7447?rel=1", "true", "true"},
      {"quic/1.2.3.4:7447?rel=0", "false", "false"},
      {"quic/1.2.3.4:7447?rel=2", "InvalidReliability", "InvalidReliability"},
  };
  const auto show = [](const QResult<bool>& r) -> std::string {
    if (r) return *r ? "true" : "false";
    return r.error().is<protocol::InvalidReliability>() ? "InvalidReliability" : r.error().message();
  };
  link_test::TestRuntime rt;
  for (const Row& row : rows) {
    const Locator locator = Locator::from_str(row.locator).value();
    EXPECT_EQ(show(QuicLocatorInspector::is_reliable(locator)), row.stream) << row.locator;
    EXPECT_EQ(show(QuicDatagramLocatorInspector::is_reliable(locator)), row.datagram) << row.locator;
    EXPECT_EQ(show(rt.block_on(QuicLocatorInspector::is_multicast(locator))), "false");
    EXPECT_EQ(show(rt.block_on(QuicDatagramLocatorInspector::is_multicast(locator))), "false");
  }
}

}  // namespace
}  // namespace qurel::links
