#include <qurel/link_test/temp_dir.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/config/config.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/links/rel_metadata.hpp>
#include <qurel/links/udp/link_manager_multicast_udp.hpp>
#include <qurel/protocol/reliability.hpp>

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <array>

namespace qurel::links {
namespace {

using protocol::EndPoint;

Locator loc(std::string_view text) { return Locator::from_str(text).value(); }

// The value's text, or "error: " and the message.
template <class T>
std::string show(const QResult<T>& result) {
  return result ? fmt::format("{}", *result) : "error: " + result.error().message();
}

TEST(LinkKindOf, ProtocolNamesMatchExactly) {
  const std::pair<const char*, LinkKind> known[] = {
      {"tcp/1.2.3.4:7447", LinkKind::Tcp},
      {"tls/host:7447?rel=0", LinkKind::Tls},
      {"udp/[::1]:7447", LinkKind::Udp},
      {"ws/1.2.3.4:80", LinkKind::Ws},
      {"unixsock-stream//tmp/sock", LinkKind::UnixsockStream},
      {"quic/host:7447", LinkKind::Quic},
      {"quic/1.2.3.4:7447?rel=1", LinkKind::Quic},
      {"quic/1.2.3.4:7447?rel=0", LinkKind::QuicDatagram},
  };
  for (const auto& [text, kind] : known) {
    EXPECT_EQ(show(link_kind_try_from(loc(text))), fmt::format("{}", kind)) << text;
  }
  EXPECT_EQ(show(link_kind_try_from(EndPoint::from_str("tcp/1.2.3.4:7447#so_sndbuf=1").value())), fmt::format("{}", LinkKind::Tcp));
  for (const char* text : {"TCP/1.2.3.4:7447", "QUIC/1.2.3.4:7447", "tcpx/1.2.3.4:1"}) {
    const QResult<LinkKind> kind = link_kind_try_from(loc(text));
    ASSERT_FALSE(kind.has_value()) << text;
    const std::string_view protocol = std::string_view(text).substr(0, std::string_view(text).find('/'));
    EXPECT_EQ(kind.error().message(), fmt::format("Unicast not supported for {} protocol", protocol));
  }
}

TEST(LinkKindOf, NamesAreTheVariantsAsWritten) {
  const std::pair<LinkKind, const char*> names[] = {
      {LinkKind::Quic, "Quic"}, {LinkKind::QuicDatagram, "QuicDatagram"}, {LinkKind::Serial, "Serial"},
      {LinkKind::Tcp, "Tcp"}, {LinkKind::Tls, "Tls"}, {LinkKind::Udp, "Udp"}, {LinkKind::Unixpipe, "Unixpipe"},
      {LinkKind::UnixsockStream, "UnixsockStream"}, {LinkKind::Vscock, "Vscock"}, {LinkKind::Ws, "Ws"},
  };
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(fmt::format("{}", kind), name);
  }
}

// The stream kinds' inspectors: reliable unless "rel" says otherwise, never multicast.
TEST(Inspection, StreamKindsFollowRelAndAreNeverMulticast) {
  link_test::TestRuntime rt;
  for (const std::string kind : {"tcp", "ws"}) {
    const auto at = [&](std::string_view rest) { return loc(fmt::format("{}/{}", kind, rest)); };
    EXPECT_EQ(show(LocatorInspector::is_reliable(at("1.2.3.4:7447"))), "true") << kind;
    EXPECT_EQ(show(LocatorInspector::is_reliable(at("1.2.3.4:7447?rel=0"))), "false") << kind;
    EXPECT_EQ(show(LocatorInspector::is_reliable(at("1.2.3.4:7447?rel=1;prio=0-7"))), "true") << kind;
    const QResult<bool> bad = LocatorInspector::is_reliable(at("1.2.3.4:7447?rel=x"));
    ASSERT_FALSE(bad.has_value()) << kind;
    ASSERT_TRUE(bad.error().is<protocol::InvalidReliability>()) << kind;
    EXPECT_EQ(bad.error().get<protocol::InvalidReliability>()->found, "x");
    for (const char* rest : {"224.0.0.1:7447", "1.2.3.4:7447?rel=x"}) {
      EXPECT_EQ(show(rt.block_on(LocatorInspector::is_multicast(at(rest)))), "false") << kind << rest;
    }
  }
  EXPECT_FALSE(LocatorInspector::is_reliable(loc("TCP/1.2.3.4:7447")).has_value());
}

TEST(Inspection, UnixStreamReliabilityFollowsRelAndIsNeverMulticast) {
  const std::pair<const char*, const char*> cases[] = {
      {"unixsock-stream//tmp/s.sock", "true"},
      {"unixsock-stream//tmp/s.sock?rel=1", "true"},
      {"unixsock-stream//tmp/s.sock?rel=0", "false"},
  };
  link_test::TestRuntime rt;
  for (const auto& [text, reliable] : cases) {
    EXPECT_EQ(show(LocatorInspector::is_reliable(loc(text))), reliable) << text;
    EXPECT_EQ(show(rt.block_on(LocatorInspector::is_multicast(loc(text)))), "false") << text;
  }
  const QResult<bool> bad = LocatorInspector::is_reliable(loc("unixsock-stream//tmp/s.sock?rel=2"));
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(bad.error().is<protocol::InvalidReliability>());
  EXPECT_EQ(bad.error().get<protocol::InvalidReliability>()->found, "2");
}

TEST(Builders, UnixStreamEndpointGetsAWorkingManager) {
  link_test::TestRuntime rt;
  link_test::TempDir dir;
  auto [sender, receiver] = make_new_link_channel();
  const EndPoint endpoint = EndPoint::from_str("unixsock-stream/" + (dir.path() / "r.sock").string()).value();
  const QResult<LinkManagerUnicast> made = LinkManagerBuilderUnicast::make(sender, endpoint);
  ASSERT_TRUE(made.has_value()) << made.error();
  const LinkManagerUnicast manager = *made;
  const Locator listened = rt.block_on(manager->new_listener(endpoint)).value();
  ASSERT_TRUE(rt.block_on(manager->new_link(listened.to_endpoint())).has_value());
  const std::optional<LinkUnicast> accepted = rt.block_on(receiver.recv());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)->get_src(), listened);
  EXPECT_TRUE(rt.block_on(manager->del_listener(endpoint)).has_value());
}

TEST(Inspection, UdpIsBestEffortUnlessRelSaysOtherwiseAndMulticastByAddress) {
  EXPECT_EQ(show(LocatorInspector::is_reliable(loc("udp/1.2.3.4:7447"))), "false");
  EXPECT_EQ(show(LocatorInspector::is_reliable(loc("udp/1.2.3.4:7447?rel=1"))), "true");
  const QResult<bool> bad = LocatorInspector::is_reliable(loc("udp/1.2.3.4:7447?rel=2"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<protocol::InvalidReliability>());
  link_test::TestRuntime rt;
  EXPECT_EQ(show(rt.block_on(LocatorInspector::is_multicast(loc("udp/239.1.2.3:7447")))), "true");
  EXPECT_EQ(show(rt.block_on(LocatorInspector::is_multicast(loc("udp/10.0.0.1:7447")))), "false");
}

TEST(Builders, UdpEndpointGetsAWorkingManager) {
  link_test::TestRuntime rt;
  auto [sender, receiver] = make_new_link_channel();
  const QResult<LinkManagerUnicast> made =
      LinkManagerBuilderUnicast::make(sender, EndPoint::from_str("udp/127.0.0.1:0").value());
  ASSERT_TRUE(made.has_value()) << made.error();
  asio::ip::udp::socket peer(rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string at = fmt::format("udp/127.0.0.1:{}", peer.local_endpoint().port());
  const QResult<LinkUnicast> link = rt.block_on((*made)->new_link(EndPoint::from_str(at).value()));
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ((*link)->get_dst(), loc(at));
  EXPECT_FALSE((*link)->is_reliable());
}

TEST(Builders, UdpManagerCarriesReliableUdp) {
  link_test::TestRuntime rt;
  auto [sender, receiver] = make_new_link_channel();
  const QResult<LinkManagerUnicast> made =
      LinkManagerBuilderUnicast::make(sender, EndPoint::from_str("udp/127.0.0.1:0?rel=1").value());
  ASSERT_TRUE(made.has_value()) << made.error();
  const QResult<Locator> listened =
      rt.block_on((*made)->new_listener(EndPoint::from_str("udp/127.0.0.1:0?rel=1").value()));
  ASSERT_TRUE(listened.has_value()) << listened.error();
  const QResult<LinkUnicast> link =
      rt.block_on((*made)->new_link(EndPoint::from_str(std::string(listened->as_str())).value()));
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_TRUE((*link)->is_reliable());
  EXPECT_EQ((*link)->get_src().protocol(), "udp");
  ASSERT_TRUE(rt.block_on((*made)->del_listener(EndPoint::from_str(std::string(listened->as_str())).value())));
}

TEST(Inspection, TlsReliabilityFollowsRelAndIsNeverMulticast) {
  EXPECT_EQ(show(LocatorInspector::is_reliable(loc("tls/192.0.2.10:7447"))), "true");
  EXPECT_EQ(show(LocatorInspector::is_reliable(loc("tls/192.0.2.10:7447?rel=0"))), "false");
  EXPECT_FALSE(LocatorInspector::is_reliable(loc("tls/192.0.2.10:7447?rel=x")).has_value());
  link_test::TestRuntime rt;
  EXPECT_EQ(show(rt.block_on(LocatorInspector::is_multicast(loc("tls/224.0.0.1:7447")))), "false");
}

TEST(Inspection, QuicLocatorsGoToTheKindTheirRelNames) {
  EXPECT_EQ(show(LocatorInspector::is_reliable(loc("quic/192.0.2.10:7447"))), "true");
  EXPECT_EQ(show(LocatorInspector::is_reliable(loc("quic/192.0.2.10:7447?rel=0"))), "false");
  const QResult<bool> bad = LocatorInspector::is_reliable(loc("quic/192.0.2.10:7447?rel=2"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<protocol::InvalidReliability>());
  EXPECT_TRUE(link_kind_try_from(loc("quic/192.0.2.10:7447?rel=2")).error().is<protocol::InvalidReliability>());
  link_test::TestRuntime rt;
  for (const char* text : {"quic/224.0.0.1:7447", "quic/224.0.0.1:7447?rel=0"}) {
    EXPECT_EQ(show(rt.block_on(LocatorInspector::is_multicast(loc(text)))), "false") << text;
  }
}

TEST(Builders, MulticastOnlyForUdp) {
  const QResult<LinkManagerMulticast> tcp = LinkManagerBuilderMulticast::make(LinkKind::Tcp);
  ASSERT_FALSE(tcp.has_value());
  EXPECT_EQ(tcp.error().message(), "Multicast not supported for link Tcp");
  const QResult<LinkManagerMulticast> udp = LinkManagerBuilderMulticast::make(LinkKind::Udp);
  ASSERT_TRUE(udp.has_value()) << udp.error();
  EXPECT_NE(dynamic_cast<LinkManagerMulticastUdp*>(udp->get()), nullptr);
}

TEST(Builders, ConfigurationsHoldAnEmptyTcpEntry) {
  const LinkConfigurations empty = LinkConfigurator::configurations({});
  ASSERT_EQ(empty.configs.count(LinkKind::Tcp), 1u);
  EXPECT_EQ(empty.configs.at(LinkKind::Tcp), "");
  EXPECT_TRUE(empty.errors.empty());
  const LinkConfigurations set = LinkConfigurator::configurations({.tcp = {.so_sndbuf = 20, .so_rcvbuf = 10}});
  EXPECT_EQ(set.configs.at(LinkKind::Tcp), "so_rcvbuf=10;so_sndbuf=20");
}

TEST(Builders, ConfigurationsHoldTheTlsEntryOrItsError) {
  const LinkConfigurations empty = LinkConfigurator::configurations({});
  EXPECT_EQ(empty.configs.at(LinkKind::Tls), "enable_mtls=false;verify_name_on_connect=true;close_link_on_expiration=false");
  config::TransportLinkConf link;
  link.tls.connect_certificate = "/c.pem";
  link.tls.connect_certificate_base64 = config::SecretString("Zg==");
  const LinkConfigurations conflict = LinkConfigurator::configurations(link);
  EXPECT_EQ(conflict.configs.count(LinkKind::Tls), 0u);
  ASSERT_EQ(conflict.errors.count(LinkKind::Tls), 1u);
  EXPECT_EQ(conflict.errors.at(LinkKind::Tls).message(),
            "Only one between 'connect_certificate' and 'connect_certificate_base64' can be present!");
  EXPECT_EQ(conflict.configs.count(LinkKind::Tcp), 1u);
}

TEST(Builders, ConfigurationsHoldBothQuicEntriesFromTheQuicTlsSettings) {
  const LinkConfigurations empty = LinkConfigurator::configurations({});
  for (const LinkKind kind : {LinkKind::Quic, LinkKind::QuicDatagram}) {
    ASSERT_EQ(empty.configs.count(kind), 1u) << fmt::format("{}", kind);
    EXPECT_EQ(empty.configs.at(kind), empty.configs.at(LinkKind::Quic)) << fmt::format("{}", kind);
  }
  config::TransportLinkConf link;
  link.tls.connect_certificate = "/c.pem";
  link.tls.connect_certificate_base64 = config::SecretString("Zg==");
  const LinkConfigurations conflict = LinkConfigurator::configurations(link);
  for (const LinkKind kind : {LinkKind::Quic, LinkKind::QuicDatagram}) {
    EXPECT_EQ(conflict.configs.count(kind), 0u) << fmt::format("{}", kind);
    EXPECT_EQ(conflict.errors.count(kind), 1u) << fmt::format("{}", kind);
  }
}

TEST(Builders, ConfigurationsOfAWholeTreeReadItsLinkSection) {
  auto tree = config::Config::from_json5("{transport: {link: {tcp: {so_sndbuf: 20}}}}");
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(LinkConfigurator::configurations(*tree).configs.at(LinkKind::Tcp), "so_sndbuf=20");
}

TEST(Builders, TlsEndpointGetsTheTlsManager) {
  link_test::TestRuntime rt;
  auto [sender, receiver] = make_new_link_channel();
  const QResult<LinkManagerUnicast> made =
      LinkManagerBuilderUnicast::make(sender, EndPoint::from_str("tls/127.0.0.1:0").value());
  ASSERT_TRUE(made.has_value()) << made.error();
  const QResult<Locator> keyless = rt.block_on((*made)->new_listener(EndPoint::from_str("tls/127.0.0.1:0").value()));
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().message(), "Cannot create a new TLS listener on 127.0.0.1:0. Missing TLS private key.");
}

TEST(Builders, BuiltKindsGetAWorkingManager) {
  link_test::TestRuntime rt;
  auto [sender, receiver] = make_new_link_channel();
  for (const char* text : {"tcp/127.0.0.1:0", "ws/127.0.0.1:0"}) {
    const QResult<LinkManagerUnicast> made = LinkManagerBuilderUnicast::make(sender, EndPoint::from_str(text).value());
    ASSERT_TRUE(made.has_value()) << made.error();
    const LinkManagerUnicast manager = *made;
    const Locator listened = rt.block_on(manager->new_listener(EndPoint::from_str(text).value())).value();
    const QResult<LinkUnicast> link = rt.block_on(manager->new_link(listened.to_endpoint()));
    ASSERT_TRUE(link.has_value()) << link.error();
    const std::optional<LinkUnicast> accepted = rt.block_on(receiver.recv());
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ((*accepted)->get_src(), listened);
    EXPECT_TRUE(rt.block_on(manager->del_listener(listened.to_endpoint())).has_value());
  }
}

// Both QUIC kinds' managers from the registry, without certificates: their listeners refuse
// with the QUIC listener's text, which shows that the QUIC manager of the kind answered.
TEST(Builders, QuicEndpointsGetTheQuicManagers) {
  link_test::TestRuntime rt;
  auto [sender, receiver] = make_new_link_channel();
  for (const char* text : {"quic/127.0.0.1:0", "quic/127.0.0.1:0?rel=0"}) {
    const EndPoint endpoint = EndPoint::from_str(text).value();
    const QResult<LinkManagerUnicast> made = LinkManagerBuilderUnicast::make(sender, endpoint);
    ASSERT_TRUE(made.has_value()) << made.error();
    const QResult<Locator> keyless = rt.block_on((*made)->new_listener(endpoint));
    ASSERT_FALSE(keyless.has_value()) << text;
    EXPECT_TRUE(keyless.error().message().starts_with("Cannot create a new QUIC listener on 127.0.0.1:0: "))
        << keyless.error();
    EXPECT_TRUE(rt.block_on((*made)->get_listeners()).empty());
  }
}

// What a caller branches on, for every kind made here: a second listener on a held address
// or path, and deleting a listener that is not there.
TEST(Builders, ListeningTwiceIsAddressInUseAndDeletingNothingIsListenerNotFound) {
  link_test::TestRuntime rt;
  link_test::TempDir dir;
  auto [sender, receiver] = make_new_link_channel();
  const std::string path = "unixsock-stream/" + (dir.path() / "twice.sock").string();
  for (const std::string& text : {std::string("tcp/127.0.0.1:0"), std::string("udp/127.0.0.1:0"),
                                  std::string("ws/127.0.0.1:0"), path}) {
    const EndPoint endpoint = EndPoint::from_str(text).value();
    const LinkManagerUnicast manager = LinkManagerBuilderUnicast::make(sender, endpoint).value();
    const EndPoint listened = rt.block_on(manager->new_listener(endpoint)).value().to_endpoint();
    const QResult<Locator> again = rt.block_on(manager->new_listener(listened));
    ASSERT_FALSE(again.has_value()) << text;
    EXPECT_TRUE(again.error().is<AddressInUse>()) << again.error();
    ASSERT_TRUE(rt.block_on(manager->del_listener(listened)).has_value()) << text;
    const QResult<void> gone = rt.block_on(manager->del_listener(listened));
    ASSERT_FALSE(gone.has_value()) << text;
    EXPECT_TRUE(gone.error().is<ListenerNotFound>()) << gone.error();
  }
}

// Two kinds sharing one protocol, told apart by the first row's `selects`, as the QUIC stream
// and datagram kinds will be; neither has links built, as the QUIC kinds today.
constexpr LinkKindRow kSharedReliable{
    .kind = LinkKind::Quic, .protocol = "shared", .selects = &is_reliable_unless_rel_says_otherwise};
constexpr LinkKindRow kSharedBestEffort{.kind = LinkKind::QuicDatagram, .protocol = "shared"};
constexpr std::array<const LinkKindRow*, 2> kSharedRows = {&kSharedReliable, &kSharedBestEffort};

TEST(Table, RowsSharingAProtocolAreChosenByTheirSelectsAndUnbuiltKindsAreNotAvailable) {
  const LinkKindTable table(kSharedRows);
  const auto kind_of = [&](std::string_view text) -> std::string {
    const QResult<const LinkKindRow*> row = table.row_of(loc(text));
    return row ? fmt::format("{}", (*row)->kind) : "error: " + row.error().message();
  };
  EXPECT_EQ(kind_of("shared/1.2.3.4:1"), "Quic");
  EXPECT_EQ(kind_of("shared/1.2.3.4:1?rel=1"), "Quic");
  EXPECT_EQ(kind_of("shared/1.2.3.4:1?rel=0"), "QuicDatagram");
  EXPECT_EQ(kind_of("tcp/1.2.3.4:1"), "error: Unicast not supported for tcp protocol");
  const QResult<const LinkKindRow*> bad = table.row_of(loc("shared/1.2.3.4:1?rel=x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<protocol::InvalidReliability>());

  const QResult<bool> reliable = table.is_reliable(loc("shared/1.2.3.4:1?rel=0"));
  ASSERT_FALSE(reliable.has_value());
  EXPECT_EQ(reliable.error().message(), "The QuicDatagram links are not available yet");
  ASSERT_TRUE(reliable.error().is<LinkKindNotAvailable>());
  EXPECT_EQ(reliable.error().get<LinkKindNotAvailable>()->kind, LinkKind::QuicDatagram);
  link_test::TestRuntime rt;
  EXPECT_EQ(show(rt.block_on(table.is_multicast(loc("shared/1.2.3.4:1")))),
            "error: The Quic links are not available yet");
  auto [sender, receiver] = make_new_link_channel();
  const QResult<LinkManagerUnicast> made = table.make_unicast(sender, EndPoint::from_str("shared/1.2.3.4:1").value());
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().is<LinkKindNotAvailable>());
  EXPECT_EQ(made.error().message(), "The Quic links are not available yet");
  EXPECT_EQ(table.make_multicast(LinkKind::Quic).error().message(), "Multicast not supported for link Quic");
  const LinkConfigurations none = table.configurations({});
  EXPECT_TRUE(none.configs.empty());
  EXPECT_TRUE(none.errors.empty());
}

}  // namespace
}  // namespace qurel::links
