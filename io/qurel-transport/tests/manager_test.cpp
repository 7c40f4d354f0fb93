// The transport manager: from configuration to a built manager, its link managers, listeners
// over real loopback sockets, locators and close.
#include <qurel/config/config.hpp>
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/links/tcp/link_unicast_tcp.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_pki/test_ca.hpp>
#include <qurel/test_support/loopback_tcp.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "manager.hpp"
#include "unicast/establishment/negotiation.hpp"

namespace qurel::transport::manager_tests {

using links::LinkKind;
using transport_test::block_on_net;

config::Config plain_config() {
  config::Config c;
  // Shared memory is its own subject; these managers do without it.
  c.transport.shared_memory.enabled = false;
  return c;
}

QResult<TransportManagerBuilder> builder_from(config::Config c) {
  const config::ExpandedConfig expanded = std::move(c).expanded();
  return block_on_net(TransportManagerBuilder::from_config(expanded));
}

QResult<TransportManager> manager_from(config::Config c, bool accept_links = true) {
  QResult<TransportManagerBuilder> builder = builder_from(std::move(c));
  if (!builder) return std::unexpected(builder.error());
  builder->values().accept_links = accept_links;
  return std::move(*builder).build(std::make_shared<transport_test::RecordingEventHandler>());
}

protocol::EndPoint ep(std::string_view text) { return protocol::EndPoint::from_str(text).value(); }

std::size_t link_manager_count(const TransportManager& manager) {
  return block_on_net([](std::shared_ptr<TransportManagerInner> inner) -> asio::awaitable<std::size_t> {
    auto table = co_await inner->state.unicast.protocols->lock();
    co_return table->size();
  }(TransportManagerAccess::inner(manager)));
}

std::uint16_t port_of(const protocol::Locator& locator) {
  const std::string_view address = locator.address();
  const std::string_view digits = address.substr(address.rfind(':') + 1);
  std::uint16_t port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

// ---- from_config ----

struct FromConfigRow {
  std::string name;
  std::function<void(config::Config&)> change;
  // Checks of a successful builder; unset when `error` is expected.
  std::function<void(const TransportManagerBuilder::Values&)> check = {};
  // The start of the error text from_config must give.
  std::string error = {};
};

TEST(TransportManagerFromConfig, TurnsTheTreeIntoBuilderSettings) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const std::string tls_conflict = "Only one between 'root_ca_certificate' and 'root_ca_certificate_base64' can be present!";
  const FromConfigRow rows[] = {
      {.name = "Resolution16Bit",
       .change = [](auto& c) { c.transport.link.tx.sequence_number_resolution = protocol::Bits::U16; },
       .check = [](const auto& v) { EXPECT_EQ(v.config.resolution.as_u8(), 0x09); }},
      {.name = "Resolution8Bit",
       .change = [](auto& c) { c.transport.link.tx.sequence_number_resolution = protocol::Bits::U8; },
       .check = [](const auto& v) { EXPECT_EQ(v.config.resolution.as_u8(), 0x08); }},
      {.name = "Resolution64BitRefused",
       .change = [](auto& c) { c.transport.link.tx.sequence_number_resolution = protocol::Bits::U64; },
       .error = "Invalid transport/link/tx/sequence_number_resolution"},
      {.name = "QuicNamesTwoKindsOtherTextsSkipped",
       .change = [](auto& c) { c.transport.link.protocols = std::vector<std::string>{"quic", "tcp", "Tcp", "serial"}; },
       .check = [](const auto& v) {
         EXPECT_EQ(v.protocols, (std::vector<LinkKind>{LinkKind::Quic, LinkKind::QuicDatagram, LinkKind::Tcp}));
       }},
      {.name = "ProtocolsUnsetStayUnset",
       .change = [](auto&) {},
       .check = [](const auto& v) { EXPECT_FALSE(v.protocols.has_value()); }},
      {.name = "EmptyProtocolListAllowsNone",
       .change = [](auto& c) { c.transport.link.protocols = std::vector<std::string>{}; },
       .check = [](const auto& v) { EXPECT_EQ(v.protocols, std::vector<LinkKind>{}); }},
      {.name = "NegativeWaitBeforeDropIsUnbounded",
       .change = [](auto& c) { c.transport.link.tx.queue.congestion_control.drop.wait_before_drop = -1; },
       .check = [](const auto& v) {
         EXPECT_EQ(v.config.wait_before_drop.first, nanoseconds::max());
         EXPECT_EQ(v.config.wait_before_drop.second, milliseconds(50));
       }},
      {.name = "ZeroWaitBeforeCloseIsZero",
       .change = [](auto& c) { c.transport.link.tx.queue.congestion_control.block.wait_before_close = 0; },
       .check = [](const auto& v) { EXPECT_EQ(v.config.wait_before_close, nanoseconds(0)); }},
      {.name = "KeepAliveZeroRefused",
       .change = [](auto& c) { c.transport.link.tx.keep_alive = 0; },
       .error = "Invalid transport/link/tx/keep_alive"},
      {.name = "KeepAliveWithZeroLow32BitsRefused",
       .change = [](auto& c) { c.transport.link.tx.keep_alive = std::uint64_t{1} << 32; },
       .error = "Invalid transport/link/tx/keep_alive"},
      {.name = "QueueSizeOutsideOneToSixteenRefused",
       .change = [](auto& c) { c.transport.link.tx.queue.size.data = 17; },
       .error = "Invalid transport/link/tx/queue/size"},
      {.name = "BatchSizeTooSmallForAMessageRefused",
       .change = [](auto& c) { c.transport.link.tx.batch_size = establishment::min_batch_size() - 1; },
       .error = fmt::format("Invalid transport/link/tx/batch_size: {} bytes cannot carry a message (at least {})",
                            establishment::min_batch_size() - 1, establishment::min_batch_size())},
      {.name = "TlsSectionThatCannotBeRenderedNamesTheKindsInOrder",
       .change = [](auto& c) {
         c.transport.link.tls.root_ca_certificate = "ca.pem";
         c.transport.link.tls.root_ca_certificate_base64 = config::SecretString("Y2E=");
       },
       .error = fmt::format(
           "Some protocols reported configuration errors:\r\n\tQuic: {0}\r\n\tQuicDatagram: {0}\r\n\tTls: {0}\r\n",
           tls_conflict)},
      {.name = "SettingsAreCopied",
       .change = [](auto& c) {
         c.mode = protocol::WhatAmI::Router;
         c.region_name = protocol::RegionName::try_from("r1").value();
         auto& tx = c.transport.link.tx;
         tx.lease = 2500;
         tx.keep_alive = 5;
         tx.batch_size = 8192;
         tx.queue.size.data = 3;
         tx.queue.batching.time_limit = 7;
         c.transport.link.rx.buffer_size = 1234;
         c.transport.link.rx.max_message_size = 4096;
         c.transport.link.rx.best_effort_reorder_window = 4;
         c.transport.link.tcp.so_rcvbuf = 65536;
         auto& unicast = c.transport.unicast;
         unicast.open_timeout = 300;
         unicast.accept_timeout = 400;
         unicast.accept_pending = 3;
         unicast.accept_source_share = 50;
         unicast.max_sessions = 7;
         unicast.compression.enabled = true;
       },
       .check = [](const auto& v) {
         EXPECT_EQ(v.config.whatami, protocol::WhatAmI::Router);
         EXPECT_EQ(v.config.region_name, "r1");
         EXPECT_EQ(v.config.batch_size, 8192);
         EXPECT_EQ(v.config.queue_size[5], 3u);
         EXPECT_EQ(v.config.batching_time_limit, milliseconds(7));
         EXPECT_EQ(v.config.rx_buffer_size, 1234u);
         EXPECT_EQ(v.config.max_message_size, 4096u);
         EXPECT_EQ(v.config.best_effort_reorder_window, 4u);
         EXPECT_EQ(v.config.link_configs.at(LinkKind::Tcp), "so_rcvbuf=65536");
         const TransportManagerConfigUnicast& u = v.unicast.values().config;
         EXPECT_EQ(u.lease, milliseconds(2500));
         EXPECT_EQ(u.keep_alive, 5u);
         EXPECT_EQ(u.open_timeout, milliseconds(300));
         EXPECT_EQ(u.accept_timeout, milliseconds(400));
         EXPECT_EQ(u.accept_pending, 3u);
         EXPECT_EQ(u.accept_source_share, 50u);
         EXPECT_EQ(u.max_sessions, 7u);
         EXPECT_TRUE(u.is_compression);
         EXPECT_TRUE(u.is_qos);
         EXPECT_FALSE(u.is_lowlatency);
       }},
  };
  for (const FromConfigRow& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config c = plain_config();
    row.change(c);
    const QResult<TransportManagerBuilder> builder = builder_from(std::move(c));
    if (!row.error.empty()) {
      ASSERT_FALSE(builder.has_value());
      EXPECT_TRUE(builder.error().message().starts_with(row.error)) << builder.error();
      continue;
    }
    ASSERT_TRUE(builder.has_value()) << builder.error();
    row.check(builder->values());
  }
}

TEST(TransportManagerFromConfig, TakesTheExpandedIdentity) {
  const config::ExpandedConfig expanded = plain_config().expanded();
  const TransportManagerBuilder builder = block_on_net(TransportManagerBuilder::from_config(expanded)).value();
  EXPECT_EQ(builder.values().config.qid, expanded.id());
  EXPECT_EQ(builder.values().config.whatami, protocol::WhatAmI::Peer);
}

// ---- build and construction ----

TEST(TransportManagerBuild, RefusesQosTogetherWithLowLatency) {
  config::Config c = plain_config();
  c.transport.unicast.lowlatency = true;
  const QResult<TransportManager> manager = manager_from(std::move(c));
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error().message(), "'qos' and 'lowlatency' options are incompatible");
}

TEST(TransportManagerBuild, RefusesASourceShareOutsideOneToAHundredPercent) {
  for (const std::uint64_t share : {0, 101}) {
    config::Config c = plain_config();
    c.transport.unicast.accept_source_share = share;
    const QResult<TransportManager> manager = manager_from(std::move(c));
    ASSERT_FALSE(manager.has_value());
    EXPECT_EQ(
        manager.error().message(),
        fmt::format("Invalid transport/unicast/accept_source_share: {} (a percentage of accept_pending, 1 to 100)",
                    share));
  }
}

TEST(TransportManagerBuild, UnsetProtocolsAllowTheSevenKindsAndAnEmptyListNone) {
  const TransportManager all = manager_from(plain_config()).value();
  EXPECT_EQ(TransportManagerAccess::config(all).protocols,
            (std::vector<LinkKind>{LinkKind::Quic, LinkKind::QuicDatagram, LinkKind::Tcp, LinkKind::Tls, LinkKind::Udp,
                                   LinkKind::Ws, LinkKind::UnixsockStream}));
  config::Config c = plain_config();
  c.transport.link.protocols = std::vector<std::string>{};
  const TransportManager none = manager_from(std::move(c)).value();
  EXPECT_TRUE(TransportManagerAccess::config(none).protocols.empty());
  for (const char* endpoint : {"tcp/127.0.0.1:0", "udp/127.0.0.1:0"}) {
    const QResult<protocol::Locator> listened = block_on_net(none.add_listener(ep(endpoint)));
    ASSERT_FALSE(listened.has_value());
    EXPECT_EQ(listened.error().message(),
              fmt::format("Unsupported protocol: {}. Supported protocols are: []", ep(endpoint).protocol()));
    EXPECT_TRUE(listened.error().is<UnsupportedProtocol>());
  }
  block_on_net(all.close());
  block_on_net(none.close());
}

TEST(TransportManagerBuild, MaxLinksAboveOneGivesAMultilinkIdentity) {
  for (const std::uint64_t max_links : {1, 2}) {
    config::Config c = plain_config();
    c.transport.unicast.max_links = max_links;
    const TransportManager manager = manager_from(std::move(c)).value();
    EXPECT_EQ(TransportManagerAccess::config(manager).unicast.max_links, max_links);
    EXPECT_EQ(TransportManagerAccess::inner(manager)->state.unicast.multilink->store() != nullptr, max_links > 1) << max_links;
    block_on_net(manager.close());
  }
}

TEST(TransportManagerBuild, AFailingPartFailsTheBuild) {
  int shm_calls = 0;
  int multilink_calls = 0;
  auto failing_shm = [&](const config::ShmConf&, std::shared_ptr<qurel::shm::ShmClientStorage>)
      -> QResult<std::optional<ShmContext>> {
    ++shm_calls;
    return std::unexpected(QError("no auth segment"));
  };
  auto failing_multilink = [&](bool) -> QResult<establishment::ext::MultiLink> {
    ++multilink_calls;
    return std::unexpected(QError("no key pair"));
  };
  {
    TransportManagerBuilder builder = builder_from(plain_config()).value();
    builder.values().make_shm_context = failing_shm;
    builder.values().unicast.values().make_multilink = failing_multilink;
    const QResult<TransportManager> manager = std::move(builder).build(nullptr);
    ASSERT_FALSE(manager.has_value());
    EXPECT_EQ(manager.error().message(), "no auth segment");
    EXPECT_EQ(shm_calls, 1);
    EXPECT_EQ(multilink_calls, 0);
  }
  TransportManagerBuilder builder = builder_from(plain_config()).value();
  builder.values().unicast.values().make_multilink = failing_multilink;
  const QResult<TransportManager> manager = std::move(builder).build(nullptr);
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error().message(), "no key pair");
  EXPECT_EQ(multilink_calls, 1);
}

TEST(TransportManagerBuild, CookieKeyIsTheGeneratorsFirstSixteenBytes) {
  std::array<std::uint8_t, crypto::ChaCha20Generator::seed_size> seed{};
  seed[0] = 7;
  TransportManagerUnicastParts unicast = TransportManagerBuilderUnicast().build().value();
  const TransportManager manager =
      start_manager(TransportManagerConfig{}, TransportManagerState{std::move(unicast.state), std::nullopt},
                    crypto::ChaCha20Generator::from_seed(seed), true);

  crypto::ChaCha20Generator same = crypto::ChaCha20Generator::from_seed(seed);
  std::array<std::uint8_t, crypto::BlockCipher::key_size> key{};
  same.fill(key);
  const crypto::BlockCipher expected = crypto::BlockCipher::create(key);
  const std::vector<std::uint8_t> plain = {1, 2, 3, 4};
  const std::vector<std::uint8_t> sealed = TransportManagerAccess::inner(manager)->cipher.encrypt(plain, same).value();
  EXPECT_EQ(expected.decrypt(sealed).value(), plain);
}

TEST(TransportManagerBuild, CloseOfAManagerThatNeverListenedLeavesNoTask) {
  const TransportManager manager = manager_from(plain_config()).value();
  block_on_net(manager.close());
  // Terminated already: nothing left to wait for.
  EXPECT_TRUE(TransportManagerAccess::inner(manager)->task_controller->terminate_all(std::chrono::milliseconds(0)));
  EXPECT_TRUE(manager.get_locators().empty());
  EXPECT_TRUE(manager.get_transports_unicast_blocking().empty());
}

// ---- link managers, listeners, locators ----

class ManagerListeners : public ::testing::Test {
 protected:
  ManagerListeners() {
    const test_pki::IssuedCert server = ca_.server();
    config_.transport.link.tls.listen_certificate_base64 = config::SecretString(test_pki::base64(server.cert_pem));
    config_.transport.link.tls.listen_private_key_base64 = config::SecretString(test_pki::base64(server.key_pem));
  }

  // Without `accept_links` the test takes the accepted links from the channel itself.
  TransportManager manager(const std::function<void(config::Config&)>& change = {}, bool accept_links = true) {
    config::Config c = config_;
    if (change) change(c);
    QResult<TransportManager> made = manager_from(std::move(c), accept_links);
    EXPECT_TRUE(made.has_value()) << made.error();
    managers_.push_back(*made);
    return *made;
  }
  ~ManagerListeners() override {
    for (const TransportManager& m : managers_) block_on_net(m.close());
  }

  test_pki::TestCa ca_ = test_pki::TestCa::root();
  config::Config config_ = plain_config();
  std::vector<TransportManager> managers_;
};

TEST_F(ManagerListeners, ListensOnEveryKindListsTheLocatorsAndCloses) {
  const TransportManager m = manager();
  std::vector<protocol::Locator> listened;
  for (const char* endpoint : {"tcp/127.0.0.1:0", "tcp/127.0.0.1:0", "udp/127.0.0.1:0", "tls/127.0.0.1:0", "ws/127.0.0.1:0"}) {
    const QResult<protocol::Locator> locator = block_on_net(m.add_listener(ep(endpoint)));
    ASSERT_TRUE(locator.has_value()) << endpoint << ": " << locator.error();
    EXPECT_NE(port_of(*locator), 0) << locator->as_str();
    listened.push_back(*locator);
  }
  // Both TCP listeners share one link manager.
  EXPECT_EQ(link_manager_count(m), 4u);
  std::vector<protocol::Locator> locators = m.get_locators();
  for (const protocol::Locator& locator : listened) {
    EXPECT_NE(std::find(locators.begin(), locators.end(), locator), locators.end()) << locator.as_str();
  }
  EXPECT_EQ(locators.size(), listened.size());
  for (const std::size_t stream : {0, 1, 3, 4}) {
    EXPECT_TRUE(test_support::loopback_tcp_accepts(port_of(listened[stream])));
  }

  block_on_net(m.close());
  for (const std::size_t stream : {0, 1, 3, 4}) {
    EXPECT_FALSE(test_support::loopback_tcp_accepts(port_of(listened[stream])));
  }
  EXPECT_TRUE(m.get_locators().empty());
  EXPECT_EQ(link_manager_count(m), 0u);
  // The UDP port is free again.
  EXPECT_TRUE(block_on_net(m.add_listener(listened[2].to_endpoint())).has_value());
}

TEST_F(ManagerListeners, LinkManagersAreSharedByProtocolAndReliability) {
  const TransportManager m = manager();
  struct Row {
    const char* a;
    const char* b;
    bool shared;
  };
  for (const Row& row : {Row{"tcp/127.0.0.1:0", "tcp/127.0.0.1:7447", true},
                         Row{"udp/127.0.0.1:0", "udp/127.0.0.1:7447?rel=1", false},
                         Row{"quic/127.0.0.1:0", "quic/127.0.0.1:7447?rel=0", false},
                         Row{"udp/127.0.0.1:0", "udp/127.0.0.1:7448?rel=0", true}}) {
    auto a = block_on_net(m.new_link_manager_unicast(ep(row.a))).value();
    auto b = block_on_net(m.new_link_manager_unicast(ep(row.b))).value();
    EXPECT_EQ(a == b, row.shared) << row.a << " / " << row.b;
  }
  const protocol::EndPoint bad = ep("udp/127.0.0.1:7447?rel=2");
  const QResult<links::LinkManagerUnicast> refused = block_on_net(m.new_link_manager_unicast(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), links::LocatorInspector::is_reliable(bad.to_locator()).error().message());
}

TEST_F(ManagerListeners, ConcurrentRequestsForOneKeyMakeOneManager) {
  const TransportManager m = manager();
  const auto managers = block_on_net([](TransportManager manager) -> asio::awaitable<std::vector<links::LinkManagerUnicast>> {
    std::vector<runtime::TaskHandle<QResult<links::LinkManagerUnicast>>> handles;
    for (int i = 0; i < 8; ++i) {
      protocol::EndPoint endpoint = ep(fmt::format("tcp/127.0.0.1:{}", 7000 + i));
      handles.push_back(runtime::spawn(runtime::QRuntime::Net, manager.new_link_manager_unicast(std::move(endpoint))));
    }
    std::vector<links::LinkManagerUnicast> out;
    for (auto& handle : handles) {
      auto joined = co_await handle.join();
      out.push_back(joined.value().value());
    }
    co_return out;
  }(m));
  for (const links::LinkManagerUnicast& made : managers) EXPECT_EQ(made, managers.front());
  EXPECT_EQ(link_manager_count(m), 1u);
}

TEST_F(ManagerListeners, RefusalsNameTheProtocolAndTheEndpoint) {
  const TransportManager m = manager([](config::Config& c) { c.transport.link.protocols = std::vector<std::string>{"tcp"}; });
  const QResult<protocol::Locator> udp = block_on_net(m.add_listener(ep("udp/127.0.0.1:0")));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().message(), "Unsupported protocol: udp. Supported protocols are: [Tcp]");
  EXPECT_TRUE(udp.error().is<UnsupportedProtocol>());
  const QResult<protocol::Locator> unknown = block_on_net(m.add_listener(ep("serial/ttyS0")));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "Unicast not supported for serial protocol");

  const TransportManager any = manager();
  const QResult<protocol::Locator> group = block_on_net(any.add_listener_unicast(ep("udp/224.0.0.224:7447")));
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().message(),
            "Can not listen on unicast endpoint with a multicast endpoint: udp/224.0.0.224:7447.");
  // A group goes the multicast way, which checks the protocols too (opening a group link
  // is for the namespace tests: no traffic on this machine's interfaces).
  const QResult<protocol::Locator> multicast = block_on_net(m.add_listener(ep("udp/224.0.0.224:7447")));
  ASSERT_FALSE(multicast.has_value());
  EXPECT_EQ(multicast.error().message(), "Unsupported protocol: udp. Supported protocols are: [Tcp]");
  EXPECT_TRUE(multicast.error().is<UnsupportedProtocol>());
  const QResult<protocol::Locator> unicast = block_on_net(any.add_listener_multicast(ep("udp/127.0.0.1:7447")));
  ASSERT_FALSE(unicast.has_value());
  EXPECT_EQ(unicast.error().message(), "Can not open a multicast transport with a unicast endpoint: udp/127.0.0.1:7447.");
}

int socket_option(links::LinkUnicast& link, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  auto& tcp = dynamic_cast<links::LinkUnicastTcp&>(link.primary());
  EXPECT_EQ(::getsockopt(tcp.native_handle(), SOL_SOCKET, name, &value, &len), 0);
  return value;
}

TEST_F(ManagerListeners, EndpointKeysOverrideTheLinkConfiguration) {
  // Sizes apart from the kernel's defaults (a fresh socket reports 131072 received, 16384 sent).
  const TransportManager m = manager([](config::Config& c) {
    c.transport.link.tcp.so_rcvbuf = 49152;
    c.transport.link.tcp.so_sndbuf = 49152;
  }, false);
  const protocol::Locator locator = block_on_net(m.add_listener(ep("tcp/127.0.0.1:0#so_sndbuf=131072"))).value();
  std::optional<links::NewLinkReceiver> receiver = TransportManagerAccess::inner(m)->take_new_link_receiver();
  ASSERT_TRUE(receiver.has_value());
  const links::LinkManagerUnicast tcp = block_on_net(m.new_link_manager_unicast(locator.to_endpoint())).value();
  links::LinkUnicast opened = block_on_net(tcp->new_link(locator.to_endpoint())).value();
  links::LinkUnicast accepted = block_on_net(receiver->recv()).value();
  // The kernel reports twice the size it was given.
  EXPECT_EQ(socket_option(accepted, SO_RCVBUF), 2 * 49152);
  EXPECT_EQ(socket_option(accepted, SO_SNDBUF), 2 * 131072);
  (void)opened;
}

TEST_F(ManagerListeners, PrivateKeysNeverShowInErrorsOrLogs) {
  log::set_filter("trace");
  log::CaptureSink sink;
  const TransportManager m = manager();
  const protocol::Locator taken = block_on_net(m.add_listener(ep("tcp/127.0.0.1:0"))).value();
  const std::string busy = fmt::format("tls/127.0.0.1:{}", port_of(taken));
  std::vector<std::string> errors;
  for (const std::string& endpoint :
       {busy + "#listen_private_key=SECRET", busy + "#listen_private_key_raw=SECRET",
        std::string("tls/127.0.0.1:0#listen_private_key_raw=SECRET"),
        std::string("tls/127.0.0.1:0#listen_private_key_base64=SECRET"),
        std::string("udp/224.0.0.224:7447#listen_private_key=SECRET")}) {
    const QResult<protocol::Locator> listened = block_on_net(m.add_listener_unicast(ep(endpoint)));
    ASSERT_FALSE(listened.has_value()) << endpoint;
    errors.push_back(listened.error().message());
  }
  const QResult<protocol::Locator> multicast =
      block_on_net(m.add_listener_multicast(ep("udp/127.0.0.1:7447#listen_private_key=SECRET")));
  ASSERT_FALSE(multicast.has_value());
  errors.push_back(multicast.error().message());
  log::reload_filter_from_env();
  for (const std::string& error : errors) EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  EXPECT_NE(errors.back().find("listen_private_key=***"), std::string::npos) << errors.back();
  for (const log::CapturedLine& line : sink.lines()) {
    EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.target << ": " << line.text;
  }
}

TEST_F(ManagerListeners, WebSocketListenerWithoutAuthenticationWarns) {
  const std::string warning = "without authentication: a web page";
  {
    log::CaptureSink sink;
    const TransportManager open = manager();
    ASSERT_TRUE(block_on_net(open.add_listener(ep("ws/127.0.0.1:0"))).has_value());
    ASSERT_TRUE(block_on_net(open.add_listener(ep("tcp/127.0.0.1:0"))).has_value());
    std::size_t warnings = 0;
    for (const log::CapturedLine& line : sink.lines()) {
      if (line.text.find(warning) != std::string::npos) {
        ++warnings;
        EXPECT_EQ(line.level, log::Level::warn);
      }
    }
    EXPECT_EQ(warnings, 1u);
  }
  link_test::TempDir dir;
  const std::filesystem::path dictionary = dir.path() / "users";
  std::ofstream(dictionary) << "alice:wonderland\n";
  std::filesystem::permissions(dictionary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  log::CaptureSink sink;
  const TransportManager guarded =
      manager([&](config::Config& c) { c.transport.auth.usrpwd.dictionary_file = dictionary.string(); });
  ASSERT_TRUE(block_on_net(guarded.add_listener(ep("ws/127.0.0.1:0"))).has_value());
  EXPECT_FALSE(sink.contains(warning));
}

}  // namespace qurel::transport::manager_tests
