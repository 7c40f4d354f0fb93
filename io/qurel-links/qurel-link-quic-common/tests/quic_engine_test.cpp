#include <qurel/link_test/udp_relay.hpp>
#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/links/tls/tls_certs.hpp>
#include <qurel/runtime/loop_placement.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/runtime_config.hpp>

#include <boost/asio/experimental/parallel_group.hpp>
#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_fixture.hpp"

namespace qurel::links::quic {
namespace {

using test_pki::CertSpec;
using test_pki::TestCa;

std::string outcome(const QResult<QuicConn>& r) { return r ? "connected" : r.error().message(); }

using EngineTest = EngineFixture;

asio::awaitable<void> connect_into(QuicEndpoint client, SocketAddr to, TlsClientConfig tls,
                                   std::optional<QResult<QuicConn>>* out) {
  // Named first: g++ 12 cannot keep a literal's array in a coroutine frame.
  std::string host = "localhost";
  std::vector<std::string> alpn;
  alpn.emplace_back("qurel");
  *out = co_await client.connect(to, host, tls, alpn, EngineSettings{});
}

TEST_F(EngineTest, AgreedProtocolIsTheServersFirstChoiceAmongTheClientsOffer) {
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    V client;
    V server;
    std::optional<std::string> agreed;  // nothing: both sides fail the handshake
  };
  const Row rows[] = {
      {"auto/auto", {"qurel-ms-mr", "qurel-ms", "qurel-mr", "qurel", "hq-29"}, {"qurel-ms", "qurel", "hq-29"}, "qurel-ms"},
      {"server order wins", {"hq-29", "qurel"}, {"qurel", "hq-29"}, "qurel"},
      {"datagram client", {"hq-29"}, {"qurel-ms", "qurel", "hq-29"}, "hq-29"},
      {"mixed reliability demanded", {"qurel-mr"}, {"qurel", "hq-29"}, std::nullopt},
      {"multistream demanded", {"qurel-ms"}, {"qurel-mr"}, std::nullopt},
  };
  const TlsClientConfig tls = client_tls(trust());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuicEndpoint ep = server(default_role(row.server));
    QResult<QuicConn> client = connect(ep, tls, {.alpn = row.client});
    if (row.agreed) {
      ASSERT_TRUE(client.has_value()) << client.error();
      EXPECT_EQ(*client->negotiated_alpn(), row.agreed);
      QuicConn accepted = ok(accept(ep));
      EXPECT_EQ(*get_negotiated_alpn(accepted), row.agreed);
      EXPECT_EQ(accepted.remote_addr(), client->local_addr());
      EXPECT_NE(accepted.id(), client->id());
    } else {
      const std::string error = outcome(client);
      EXPECT_TRUE(error.starts_with("handshake failed: ")) << error;
      EXPECT_NE(error.find("No supported application protocol could be negotiated"), std::string::npos) << error;
      EXPECT_FALSE(accept(ep, 300ms).has_value());
    }
  }
}

TEST_F(EngineTest, MutualTlsAcceptsOnlyClientsChainingToTheConfiguredRoots) {
  const TestCa mid = ca_.intermediate("Qurel Test Mid CA", std::chrono::hours(48));
  const auto robot = mid.issue(CertSpec{.common_name = "robot", .not_after = std::chrono::hours(72)});
  const auto stranger = TestCa::root("Other Root").client("robot");
  QuicEndpoint ep = server(role(server_keys(server_cert_) + ";enable_mtls=true;" + trust()));
  auto client_keys = [&](const test_pki::IssuedCert& cert) {
    return trust() + ";enable_mtls=true;connect_private_key_raw=" + cert.key_pem +
           ";connect_certificate_raw=" + cert.chain_pem;
  };

  QuicConn good = ok(connect(ep, client_tls(client_keys(robot))));
  QuicConn accepted = ok(accept(ep));
  EXPECT_EQ(get_cert_common_name(accepted), "robot");
  // The chain is the end entity and the intermediate; the intermediate expires first.
  const auto expiry = get_cert_chain_expiration(accepted);
  ASSERT_TRUE(expiry.has_value());
  EXPECT_EQ(*expiry, *links::get_cert_chain_expiration(std::optional(robot.chain_der)).value());
  EXPECT_LT(*expiry, robot.not_after);
  EXPECT_EQ(get_cert_common_name(good), "localhost");

  const std::string missing = outcome(connect(ep, client_tls(trust())));
  EXPECT_TRUE(missing.starts_with("handshake failed: closed by the peer")) << missing;
  const std::string unknown = outcome(connect(ep, client_tls(client_keys(stranger))));
  EXPECT_TRUE(unknown.starts_with("handshake failed: closed by the peer")) << unknown;
  EXPECT_NE(missing.find("Certificate is required"), std::string::npos) << missing;
  EXPECT_FALSE(accept(ep, 300ms).has_value());
}

TEST_F(EngineTest, ServerNamesAreCheckedAgainstAlternativeNamesOnly) {
  const auto other = ca_.issue(CertSpec{.common_name = "other", .dns_names = {"other.example"}});
  const auto cn_only = ca_.issue(CertSpec{.common_name = "localhost"});
  QuicEndpoint other_ep = server(role(server_keys(other)));
  const std::string wrong_name = outcome(connect(other_ep, client_tls(trust())));
  EXPECT_TRUE(wrong_name.starts_with("handshake failed: ")) << wrong_name;
  EXPECT_NE(wrong_name.find("does not match"), std::string::npos) << wrong_name;
  EXPECT_EQ(outcome(connect(other_ep, client_tls(trust() + ";verify_name_on_connect=false"))), "connected");
  EXPECT_EQ(outcome(connect(other_ep, client_tls(trust()), {.host = "other.example"})), "connected");
  // A common name alone does not name the server.
  QuicEndpoint cn_ep = server(role(server_keys(cn_only)));
  const std::string cn = outcome(connect(cn_ep, client_tls(trust())));
  EXPECT_NE(cn.find("is not checked against its common name"), std::string::npos) << cn;
  // An untrusted chain is refused even without the name check.
  EXPECT_TRUE(outcome(connect(other_ep, client_tls("verify_name_on_connect=false"))).starts_with("handshake failed: "));
}

TEST_F(EngineTest, Ipv6LiteralIsCheckedAgainstTheAddressName) {
  QuicEndpoint ep = server(default_role(), "::1");
  EXPECT_EQ(outcome(connect(ep, client_tls(trust()), {.host = "[::1]"})), "connected");
  EXPECT_EQ(outcome(connect(ep, client_tls(trust()), {.host = "::1"})), "connected");
  EXPECT_TRUE(outcome(connect(ep, client_tls(trust()), {.host = "[::2]"})).starts_with("handshake failed: "));
}

TEST_F(EngineTest, GarbageAndUnknownVersionsDoNotDisturbTheServer) {
  QuicEndpoint ep = server(default_role());
  const SocketAddr to = ep.local_addr();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto send = [&](const std::vector<std::uint8_t>& bytes) {
    const auto endpoint = to.udp();
    ::sendto(fd, bytes.data(), bytes.size(), 0, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  };
  // Short headers, truncated long headers, Initials whose protection is garbage.
  std::vector<std::uint8_t> initial(1200, 0x5a);
  initial[0] = 0xc3;
  initial[1] = initial[2] = initial[3] = 0;
  initial[4] = 1;
  initial[5] = 8;
  initial[14] = 8;
  initial[23] = 0;     // no token
  initial[24] = 0x44;  // a length of 1024
  initial[25] = 0x00;
  for (const auto& garbage : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x40, 1, 2},
                              std::vector<std::uint8_t>{0xc0, 0, 0, 0, 1, 20}, std::vector<std::uint8_t>(1500, 0xff),
                              initial}) {
    send(garbage);
  }
  // An unknown version is answered with Version Negotiation listing version 1.
  std::vector<std::uint8_t> unknown(1200, 0);
  unknown[0] = 0xc0;
  unknown[1] = 0x1a, unknown[2] = 0x2a, unknown[3] = 0x3a, unknown[4] = 0x4a;
  unknown[5] = 8;
  unknown[14] = 8;
  send(unknown);
  std::vector<std::uint8_t> reply(1500);
  const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
  ::close(fd);
  ASSERT_GT(n, 7);
  EXPECT_NE(reply[0] & 0x80, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 1, reply.begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  const std::vector<std::uint8_t> v1{0, 0, 0, 1};
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + n - 4, reply.begin() + n), v1);

  QuicConn client = ok(connect(ep, client_tls(trust())));
  EXPECT_TRUE(accept(ep).has_value());
}

TEST_F(EngineTest, FiftyConcurrentHandshakesAllComplete) {
  QuicEndpoint ep = server(default_role());
  const TlsClientConfig tls = client_tls(trust());
  constexpr int kClients = 50;
  std::vector<QuicEndpoint> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(ok(QuicEndpoint::bind(loopback("0.0.0.0"))));
  const SocketAddr to = ep.local_addr();
  std::vector<std::optional<QResult<QuicConn>>> results(kClients);
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, connect_into(clients[0], to, tls, &results[0]), asio::deferred));
    std::vector<Op> ops;
    for (int i = 0; i < kClients; ++i) {
      ops.push_back(asio::co_spawn(ex, connect_into(clients[i], to, tls, &results[i]), asio::deferred));
    }
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }());
  int connected = 0;
  for (const auto& r : results) connected += r && r->has_value() ? 1 : 0;
  EXPECT_EQ(connected, kClients);
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(accept(ep).has_value()) << i;
}

TEST_F(EngineTest, RepliesOnAWildcardEndpointLeaveFromTheAddressDialled) {
  QuicEndpoint ep = server(default_role(), "0.0.0.0");
  const SocketAddr dialled{asio::ip::make_address("127.0.0.2"), ep.local_addr().port};
  QuicConn client = ok(connect(dialled, client_tls(trust() + ";verify_name_on_connect=false"), {.bind_ip = "127.0.0.1"}));
  QuicConn accepted = ok(accept(ep));
  EXPECT_EQ(accepted.local_addr(), dialled);
  EXPECT_EQ(client.remote_addr(), dialled);
}

TEST_F(EngineTest, CloseSendsApplicationCodeZeroWithItsOneByteReason) {
  QuicEndpoint ep = server(default_role());
  QuicConn client = ok(connect(ep, client_tls(trust())));
  QuicConn accepted = ok(accept(ep));
  static constexpr std::uint8_t kReason[] = {0};
  EXPECT_TRUE(client.close(0, kReason));
  EXPECT_FALSE(client.close(0, kReason));
  EXPECT_EQ(client.close_reason(), (CloseReason{CloseReason::Kind::LocalClose, true, 0, ""}));
  ASSERT_TRUE(eventually([&] { return accepted.close_reason().has_value(); }));
  EXPECT_EQ(accepted.close_reason(), (CloseReason{CloseReason::Kind::PeerClose, true, 0, std::string(1, '\0')}));
  EXPECT_EQ(fmt::format("{}", *accepted.close_reason()), "closed by the peer with application code 0: \"\\x00\"");
}

TEST_F(EngineTest, ASilentPeerEndsWithTheIdleTimeout) {
  EngineSettings quick;
  quick.idle_timeout = 300ms;
  QuicEndpoint ep = server(default_role({"qurel"}, quick));
  link_test::UdpRelay relay(ep.local_addr());
  QuicConn client = ok(connect(relay.address(), client_tls(trust()), {.settings = quick}));
  QuicConn accepted = ok(accept(ep));
  relay.pause();
  ASSERT_TRUE(eventually([&] { return accepted.close_reason().has_value(); }));
  // The server's idle time runs from the last packet it received, which may have left the
  // relay well before the pause on a loaded machine.
  const auto silent_for =
      std::chrono::steady_clock::now() - relay.last_forwarded(link_test::UdpRelay::Direction::ToServer);
  EXPECT_GE(silent_for, 250ms);
  EXPECT_EQ(accepted.close_reason()->kind, CloseReason::Kind::IdleTimeout);
  ASSERT_TRUE(eventually([&] { return client.close_reason().has_value(); }));
  EXPECT_EQ(client.close_reason()->kind, CloseReason::Kind::IdleTimeout);
}

TEST_F(EngineTest, DroppingTheLastHandleClosesTheConnection) {
  QuicEndpoint ep = server(default_role());
  std::optional<QuicConn> client = ok(connect(ep, client_tls(trust())));
  QuicConn accepted = ok(accept(ep));
  client.reset();
  ASSERT_TRUE(eventually([&] { return accepted.close_reason().has_value(); }));
  EXPECT_EQ(accepted.close_reason()->kind, CloseReason::Kind::PeerClose);
}

// Whether a plain UDP socket can bind `addr` now.
bool port_free(const SocketAddr& addr) {
  asio::io_context context;
  asio::ip::udp::socket socket(context, addr.udp().protocol());
  boost::system::error_code ec;
  socket.bind(addr.udp(), ec);
  return !ec;
}

// Reads `stream` of `conn` until the connection or the stream ends: the bytes, and that end.
std::pair<std::vector<std::uint8_t>, QError> read_to_end(link_test::TestRuntime& rt, QuicConn& conn,
                                                         std::int64_t stream) {
  std::vector<std::uint8_t> got;
  std::array<std::uint8_t, 512> buffer{};
  for (;;) {
    const std::span<std::uint8_t> into(buffer);
    const QResult<std::size_t> n = rt.block_on(conn.stream_read(stream, into));
    if (!n) return {std::move(got), n.error()};
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A server that lets its clients open one stream of each kind.
EngineSettings one_stream_each() {
  EngineSettings settings;
  settings.max_bidi_streams = 1;
  settings.max_uni_streams = 1;
  return settings;
}

// The close lets written stream data leave first: the packet carrying it is lost, yet it
// is sent again and read before the peer learns of the close.
TEST_F(EngineTest, DataWrittenJustBeforeTheCloseArrivesThoughItsFirstPacketIsLost) {
  QuicEndpoint ep = server(default_role({"qurel"}, one_stream_each()));
  link_test::UdpRelay relay(ep.local_addr());
  QuicConn client = ok(connect(relay.address(), client_tls(trust()), {}));
  QuicConn accepted = ok(accept(ep));
  // Only the first full packet towards the server: acknowledgements and the close are small.
  std::atomic<bool> dropped{false};
  relay.set_drop([&](const link_test::UdpRelay::Datagram& d) {
    return d.direction == link_test::UdpRelay::Direction::ToServer && d.bytes.size() > 600 && !dropped.exchange(true);
  });
  const std::int64_t out = ok(client.open_bidi_stream());
  std::vector<std::uint8_t> sent(3000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
  const std::span<const std::uint8_t> bytes(sent);
  ASSERT_EQ(ok(rt_.block_on(client.stream_write(out, bytes))), sent.size());
  static constexpr std::uint8_t kReason[] = {0};
  EXPECT_TRUE(client.close(0, kReason));
  EXPECT_EQ(client.close_reason(), (CloseReason{CloseReason::Kind::LocalClose, true, 0, ""}));
  // Closed for its user at once.
  EXPECT_FALSE(rt_.block_on(client.stream_write(out, bytes)).has_value());

  const std::int64_t in = ok(rt_.block_on(accepted.accept_bidi_stream()));
  const auto [got, end] = read_to_end(rt_, accepted, in);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  EXPECT_THAT(end.message(), ::testing::HasSubstr("connection lost: closed by the peer"));
  EXPECT_EQ(relay.dropped(), 1u);
}

// After the peer's close, a reader of an empty stream is told of the end only once the bytes
// another stream received before the close were read: told first, its owner would drop them.
TEST_F(EngineTest, AfterThePeersCloseAnEmptyStreamEndsOnlyOnceTheOthersAreRead) {
  QuicEndpoint ep = server(default_role({"qurel"}, one_stream_each()));
  // A longer round trip makes the draining period (three probe timeouts) outlast the test's steps.
  link_test::UdpRelay relay(ep.local_addr());
  relay.set_delay(40ms);
  QuicConn client = ok(connect(relay.address(), client_tls(trust()), {}));
  QuicConn accepted = ok(accept(ep));
  const std::int64_t quiet_out = ok(client.open_bidi_stream());
  const std::uint8_t first = 1;
  const std::span<const std::uint8_t> first_bytes(&first, 1);
  ASSERT_TRUE(rt_.block_on(client.stream_write(quiet_out, first_bytes)).has_value());
  const std::int64_t quiet = ok(rt_.block_on(accepted.accept_bidi_stream()));
  std::uint8_t byte = 0;
  const std::span<std::uint8_t> byte_buffer(&byte, 1);
  ASSERT_EQ(ok(rt_.block_on(accepted.stream_read(quiet, byte_buffer))), 1u);

  const std::int64_t busy_out = ok(client.open_uni_stream());
  const std::vector<std::uint8_t> last = {'l', 'a', 's', 't'};
  const std::span<const std::uint8_t> last_bytes(last);
  ASSERT_TRUE(rt_.block_on(client.stream_write(busy_out, last_bytes)).has_value());
  static constexpr std::uint8_t kReason[] = {0};
  ASSERT_TRUE(client.close(0, kReason));
  ASSERT_TRUE(eventually([&] { return accepted.close_reason().has_value(); }));
  const std::int64_t busy = ok(rt_.block_on(accepted.accept_uni_stream()));

  auto quiet_end = std::async(std::launch::async, [&] { return rt_.block_on(accepted.stream_read(quiet, byte_buffer)); });
  // Time for the quiet read to be told, were it told at once.
  EXPECT_EQ(quiet_end.wait_for(20ms), std::future_status::timeout)
      << "the empty stream was told of the end before the other stream's bytes were read";
  const auto [got, end] = read_to_end(rt_, accepted, busy);
  EXPECT_EQ(got, last);
  EXPECT_THAT(end.message(), ::testing::HasSubstr("connection lost"));
  const QResult<std::size_t> quiet_read = quiet_end.get();
  ASSERT_FALSE(quiet_read.has_value());
  EXPECT_THAT(quiet_read.error().message(), ::testing::HasSubstr("connection lost"));
}

std::thread::id thread_of(const runtime::LoopPlacement& placement) {
  return runtime::spawn(placement, []() -> asio::awaitable<std::thread::id> {
           co_return std::this_thread::get_id();
         }())
      .wait()
      .value_or(std::thread::id());
}

// An endpoint's socket is watched on the worker that reads it, and its connections' timers run
// there: with every other rx worker stuck, a connection still completes its handshake,
// carries a stream's bytes to the server and closes.
TEST_F(EngineTest, AnEndpointNeedsNoRxWorkerButItsOwn) {
  const std::size_t workers = runtime::runtime_config_from_environment()[runtime::QRuntime::Rx].threads;
  if (workers < 2) GTEST_SKIP() << "needs two rx workers";
  // Declared in this order so that a step that stalls ends instead of hanging the test: the
  // stuck workers are let go first, then the steps are joined, then what they use goes.
  std::optional<QuicEndpoint> ep;
  std::optional<QuicEndpoint> client_ep;
  std::optional<QResult<QuicConn>> connected;
  std::optional<QuicConn> client;
  std::optional<QuicConn> accepted;
  const std::vector<std::uint8_t> sent(100'000, 0x5a);
  std::future<void> connecting;
  std::future<bool> exchange;

  // Loops held on every worker, then those of one worker let go: the endpoints' loops go to the
  // worker holding the fewest, that one; the others are made to block.
  std::map<std::thread::id, std::vector<runtime::LoopPlacement>> held;
  for (std::size_t i = 0; i < 8 * workers; ++i) {
    runtime::LoopPlacement placement = runtime::place_loop(runtime::QRuntime::Rx);
    held[thread_of(placement)].push_back(std::move(placement));
  }
  ASSERT_EQ(held.size(), workers);
  held.erase(held.begin());
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> entered{0};
  std::vector<runtime::TaskHandle<void>> stuck;
  struct Unstick {
    std::promise<void>& release;
    std::vector<runtime::TaskHandle<void>>& stuck;
    ~Unstick() {
      release.set_value();
      for (auto& task : stuck) (void)task.wait();
    }
  } unstick{release, stuck};
  for (auto& [thread, placements] : held) {
    stuck.push_back(runtime::spawn(placements.front(), [](std::shared_future<void> until,
                                                            std::atomic<std::size_t>& in) -> asio::awaitable<void> {
      ++in;
      until.wait();
      co_return;
    }(released, entered)));
  }
  ASSERT_TRUE(eventually([&] { return entered.load() == held.size(); }));

  ep.emplace(server(default_role({"qurel"}, one_stream_each())));
  client_ep.emplace(ok(QuicEndpoint::bind(loopback())));
  connecting = std::async(std::launch::async, [&] {
    rt_.block_on(connect_into(*client_ep, ep->local_addr(), client_tls(trust()), &connected));
  });
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready) << "the handshake stalled";
  ASSERT_TRUE(connected.has_value() && connected->has_value())
      << (connected ? outcome(*connected) : std::string("no result"));
  client.emplace(std::move(**connected));
  accepted.emplace(ok(accept(*ep)));

  const std::int64_t out = ok(client->open_bidi_stream());
  exchange = std::async(std::launch::async, [&]() -> bool {
    for (std::size_t written = 0; written < sent.size();) {
      const QResult<std::size_t> n =
          rt_.block_on(client->stream_write(out, std::span<const std::uint8_t>(sent).subspan(written)));
      if (!n) return false;
      written += *n;
    }
    const QResult<std::int64_t> in = rt_.block_on(accepted->accept_bidi_stream());
    if (!in) return false;
    std::vector<std::uint8_t> got(sent.size());
    for (std::size_t have = 0; have < got.size();) {
      const QResult<std::size_t> n =
          rt_.block_on(accepted->stream_read(*in, std::span<std::uint8_t>(got).subspan(have)));
      if (!n || *n == 0) return false;
      have += *n;
    }
    return got == sent;
  });
  ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready) << "the stream stalled";
  EXPECT_TRUE(exchange.get());

  static constexpr std::uint8_t kReason[] = {0};
  EXPECT_TRUE(client->close(0, kReason));
  EXPECT_TRUE(eventually([&] { return accepted->close_reason().has_value(); }))
      << "the close did not reach the server";
}

// The socket is closed once no handle and no connection is left: its port binds again.
TEST_F(EngineTest, TheSocketClosesWithTheLastUserOfItsEndpoint) {
  SocketAddr unused;
  {
    QuicEndpoint idle = ok(QuicEndpoint::bind(loopback()));
    unused = idle.local_addr();
    EXPECT_FALSE(port_free(unused));
  }
  EXPECT_TRUE(eventually([&] { return port_free(unused); }));

  QuicEndpoint ep = server(default_role());
  SocketAddr used;
  {
    QuicEndpoint client_ep = ok(QuicEndpoint::bind(loopback()));
    used = client_ep.local_addr();
    QuicConn client = ok(rt_.block_on(client_ep.connect(ep.local_addr(), "localhost", client_tls(trust()), {"qurel"}, {})));
    QuicConn accepted = ok(accept(ep));
  }
  // The connection outlives its handles for its closing period, then the endpoint goes.
  EXPECT_TRUE(eventually([&] { return port_free(used); }));
}

// release() of the last handle returns with the port free, not some time later; while a copy
// or a connection keeps the endpoint it returns at once and the socket stays.
TEST_F(EngineTest, ReleasingTheLastHandleReturnsOnceThePortIsFree) {
  // The socket used to close on the reader's thread a moment later: repeat to catch that.
  for (int i = 0; i < 50; ++i) {
    QuicEndpoint ep = server(default_role());
    const SocketAddr at = ep.local_addr();
    rt_.block_on(ep.release());
    ASSERT_TRUE(port_free(at)) << "round " << i;
  }

  QuicEndpoint ep = server(default_role());
  const SocketAddr at = ep.local_addr();
  QuicEndpoint copy = ep;
  rt_.block_on(ep.release());
  EXPECT_FALSE(port_free(at));

  QuicConn client = ok(connect(copy, client_tls(trust())));
  QuicConn accepted = ok(accept(copy));
  rt_.block_on(copy.release());
  EXPECT_FALSE(port_free(at));
  EXPECT_FALSE(accepted.close_reason().has_value());
}

}  // namespace
}  // namespace qurel::links::quic
