#include <qurel/link_test/memory_link.hpp>
#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/quic_common/quic_server.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>

#include <mutex>

#include "engine_fixture.hpp"

namespace qurel::links::quic {
namespace {

std::size_t count_lines(const log::CaptureSink& logs, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

class ServerTest : public EngineFixture {
 protected:
  ServerTest() {
    auto [sender, receiver] = make_new_link_channel();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~ServerTest() override {
    token_.cancel();
    if (task_) (void)rt_.block_on(task_->join());
  }

  QuicAcceptorParams params() {
    return QuicAcceptorParams{.token = token_,
                              .sender = *sender_,
                              .throttle = std::chrono::microseconds(100000),
                              .sleep = sleep_,
                              .setup_timeout = setup_timeout_};
  }

  // Records what the acceptor hands over and answers with one end of an in-memory link.
  QuicAcceptorCallback recorder() {
    return [this](AcceptedQuicConnection accepted) -> QResult<LinkUnicast> {
      std::lock_guard lock(mutex_);
      accepted_.push_back(std::make_shared<AcceptedQuicConnection>(std::move(accepted)));
      std::shared_ptr<link_test::MemoryLink> link = link_test::MemoryLink::pair().first;
      links_.push_back(link);
      return LinkUnicast::single(std::move(link));
    };
  }

  QResult<QuicServer> listen(const std::string& text, bool with_streams = true, bool secure = true) {
    auto endpoint = protocol::EndPoint::from_str(text);
    if (!endpoint) return std::unexpected(endpoint.error());
    return rt_.block_on(QuicServer::create(*endpoint, params(), with_streams, secure, recorder()));
  }
  std::string listen_error(const std::string& text, bool with_streams = true, bool secure = true) {
    QResult<QuicServer> server = listen(text, with_streams, secure);
    return server ? "listening" : server.error().message();
  }
  // A listener on loopback with the test server certificate, its accept task running.
  SocketAddr start(const std::string& metadata = "", bool with_streams = true) {
    QuicServer server = ok(listen("quic/127.0.0.1:0" + metadata + "#" + server_keys(server_cert_), with_streams));
    task_.emplace(runtime::spawn(runtime::QRuntime::Acc, QuicAcceptor::accept_task(std::move(server.acceptor))));
    return server.local;
  }

  struct Client {
    QuicConn conn;
    std::optional<QuicStreams> streams;
  };
  // Connects with `alpn`; with `open`, opens the streams and writes one byte on slot 0, which
  // is when the listener sees the bidirectional stream.
  Client dial(const SocketAddr& to, std::vector<std::string> alpn, bool open = true) {
    EngineSettings settings;
    settings.max_bidi_streams = 1;
    settings.max_uni_streams = 7;
    Client client{ok(connect(to, client_tls(trust()), {.alpn = std::move(alpn), .settings = settings})), {}};
    if (open) {
      client.streams.emplace(ok(rt_.block_on(QuicStreams::open(client.conn))));
      const std::uint8_t byte = 1;
      EXPECT_TRUE(rt_.block_on(client.streams->write_all({&byte, 1}, 255)).has_value());
    }
    return client;
  }
  // The next link handed over, or nothing within `limit`.
  std::optional<LinkUnicast> next_link(std::chrono::milliseconds limit = 5s) {
    using namespace asio::experimental::awaitable_operators;
    return rt_.block_on([&]() -> asio::awaitable<std::optional<LinkUnicast>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto got = co_await (receiver_->recv() || timer.async_wait(asio::use_awaitable));
      if (got.index() == 0) co_return std::get<0>(std::move(got));
      co_return std::nullopt;
    }());
  }
  std::shared_ptr<AcceptedQuicConnection> recorded(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < accepted_.size() ? accepted_[i] : nullptr;
  }

  task::CancellationToken token_;
  std::optional<NewLinkSender> sender_;
  std::optional<NewLinkReceiver> receiver_;
  Sleeper sleep_ = sleep_for;
  std::chrono::milliseconds setup_timeout_ = QUIC_SETUP_TIMEOUT;
  std::optional<runtime::TaskHandle<QResult<void>>> task_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<AcceptedQuicConnection>> accepted_;
  // The links the callback made, to see whether the hand-over dropped them.
  std::vector<std::weak_ptr<link_test::MemoryLink>> links_;
};

TEST_F(ServerTest, LocatorKeepsTheHostAsWrittenWithTheBoundPort) {
  const std::string keys = std::string("#").append(server_keys(server_cert_));
  struct Row {
    const char* name;
    std::string endpoint;
    bool secure = true;
    std::string locator_host;
    std::string local_ip;
  };
  const Row rows[] = {
      {"IPv4 port 0", "quic/127.0.0.1:0" + keys, true, "127.0.0.1", "127.0.0.1"},
      {"host name, metadata kept", "quic/localhost:0?multistream=1" + keys, true, "localhost", ""},
      {"IPv6 wildcard", "quic/[::]:0" + keys, true, "[::]", "::"},
      {"resolvable bind is not bound", "quic/127.0.0.1:0" + keys + ";bind=127.0.0.2:9", true, "127.0.0.1",
       "127.0.0.1"},
      {"reliable UDP needs no certificate", "udp/127.0.0.1:0?rel=1", false, "127.0.0.1", "127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuicServer server = ok(listen(row.endpoint, true, row.secure));
    EXPECT_NE(server.local.port, 0);
    if (!row.local_ip.empty()) { EXPECT_EQ(ip_to_string(server.local.ip), row.local_ip); }
    const auto endpoint = protocol::EndPoint::from_str(row.endpoint).value();
    const std::string metadata(endpoint.metadata().as_str());
    EXPECT_EQ(server.locator.as_str(), fmt::format("{}/{}:{}{}", endpoint.protocol(), row.locator_host,
                                                   server.local.port, metadata.empty() ? "" : "?" + metadata));
  }
}

TEST_F(ServerTest, BadSettingsFailWithTheirStepsText) {
  const std::string keys = server_keys(server_cert_);
  struct Row {
    const char* name;
    std::string endpoint;
    std::string error;
  };
  const Row rows[] = {
      {"no port", "quic/127.0.0.1", "invalid socket address"},
      {"mTLS without roots", "quic/127.0.0.1:0#enable_mtls=true;" + keys,
       "Cannot create a new QUIC listener on 127.0.0.1:0: Missing root certificates while mTLS is enabled."},
      {"multistream", "quic/127.0.0.1:0?multistream=2#" + keys, "Invalid multistream config: 2"},
      {"iface with bind", "quic/127.0.0.1:0#iface=lo;bind=127.0.0.1:1;" + keys,
       "error parsing socket config: Using Config options `iface` and `bind` in conjunction is unsupported at "
       "this time iface \"bind\""},
      {"bind unresolvable", "quic/127.0.0.1:0#bind=nowhere;" + keys,
       "error parsing socket config: invalid socket address"},
      {"address in use", "", ""},
  };
  QuicServer taken = ok(listen("quic/127.0.0.1:0#" + keys));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.endpoint.empty()) {
      const std::string at = to_string(taken.local);
      EXPECT_TRUE(listen_error("quic/" + at + "#" + keys).starts_with("Can not create a new QUIC listener on " + at +
                                                                      ": bind " + at + ": "));
      continue;
    }
    EXPECT_EQ(listen_error(row.endpoint), row.error);
  }
}

TEST_F(ServerTest, ListenersOfferTheirProtocolsAndStreamLimits) {
  const std::string keys = std::string("#").append(server_keys(server_cert_));
  struct Row {
    const char* name;
    std::string metadata;
    bool with_streams;
    std::vector<std::string> client_alpn;
    std::string agreed;  // empty: no common protocol
    int bidi = 1;
    int uni = 7;
  };
  const Row rows[] = {
      {"datagram listener refuses the stream protocols", "", false, {"qurel"}, ""},
      {"datagram listener", "", false, {"qurel", "hq-29"}, "hq-29", 0, 0},
      {"multistream 0", "?multistream=0", true, {"qurel-ms", "qurel"}, "qurel", 1, 0},
      {"multistream absent", "", true, {"qurel-ms", "qurel"}, "qurel-ms", 1, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuicServer server = ok(listen("quic/127.0.0.1:0" + row.metadata + keys, row.with_streams));
    QResult<QuicConn> client = connect(server.local, client_tls(trust()), {.alpn = row.client_alpn});
    if (row.agreed.empty()) {
      EXPECT_FALSE(client.has_value());
      continue;
    }
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(*client->negotiated_alpn(), row.agreed);
    EXPECT_EQ(streams_allowed(*client, true), row.bidi);
    EXPECT_EQ(streams_allowed(*client, false), row.uni);
  }
}

TEST_F(ServerTest, CallbackGetsStreamsAndModesOfTheAgreedProtocol) {
  struct Row {
    const char* name;
    std::string metadata;
    bool with_streams;
    std::vector<std::string> client_alpn;
    bool multistream;
    bool mixed;
  };
  const Row rows[] = {
      {"multistream", "?multistream=1", true, {"qurel-ms"}, true, false},
      {"mixed reliability", "?multistream=0;mixed_rel=1", true, {"qurel-mr"}, false, true},
      {"datagrams", "", false, {"hq-29"}, false, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    token_ = task::CancellationToken();
    const SocketAddr at = start(row.metadata, row.with_streams);
    Client client = dial(at, row.client_alpn, row.with_streams);
    ASSERT_TRUE(next_link().has_value());
    const auto accepted = recorded(i);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->local, at);
    EXPECT_EQ(accepted->remote, client.conn.local_addr());
    EXPECT_EQ(accepted->mixed_reliability, row.mixed);
    EXPECT_FALSE(accepted->close_link_on_expiration);
    ASSERT_EQ(accepted->streams.has_value(), row.with_streams);
    if (row.with_streams) { EXPECT_EQ(accepted->streams->multistream(), row.multistream); }
    if (row.multistream) {
      // The callback ran before the client wrote on its unidirectional streams.
      const std::string text = "on slot 3";
      ASSERT_TRUE(rt_.block_on(client.streams->write_all(
                                   {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 3))
                      .has_value());
      std::string got(text.size(), '\0');
      ASSERT_TRUE(rt_.block_on(accepted->streams->read_exact(
                                   {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}, 3))
                      .has_value());
      EXPECT_EQ(got, text);
    }
    token_.cancel();
    ASSERT_TRUE(rt_.block_on(task_->join()).has_value());
    task_.reset();
  }
}

TEST_F(ServerTest, FailedHandshakeWarnsOnceWithTheHintAndTheListenerGoesOn) {
  log::CaptureSink logs;
  const SocketAddr at = start("?multistream=0");
  EXPECT_FALSE(connect(at, client_tls(trust()), {.alpn = {"qurel-ms"}}).has_value());
  EXPECT_TRUE(eventually([&] { return count_lines(logs, "QUIC acceptor failed: handshake failed: ") == 1; }));
  Client good = dial(at, {"qurel"});
  EXPECT_TRUE(next_link().has_value());
  EXPECT_EQ(count_lines(logs, "QUIC acceptor failed: "), 1u);
  EXPECT_EQ(count_lines(logs, " Hint: increase the system open file limit."), 1u);
  EXPECT_EQ(count_lines(logs, ". Hint:"), 0u);
}

TEST_F(ServerTest, SilentClientHoldsNobodyAndIsDroppedAtTheSetupTimeout) {
  setup_timeout_ = 500ms;
  log::CaptureSink logs;
  const SocketAddr at = start();
  Client silent = dial(at, {"qurel"}, false);
  Client talking = dial(at, {"qurel"});
  ASSERT_TRUE(next_link(2s).has_value());
  EXPECT_EQ(recorded(0)->remote, talking.conn.local_addr());
  EXPECT_TRUE(eventually([&] { return silent.conn.close_reason().has_value(); }));
  // The connection goes with the abandoned setup, just before the line is written.
  EXPECT_TRUE(eventually([&] { return logs.contains("not set up within 500 ms, dropped"); }));
  EXPECT_FALSE(talking.conn.close_reason().has_value());
}

TEST_F(ServerTest, ClosedChannelLogsEveryHandOverAndTheListenerKeepsAccepting) {
  log::CaptureSink logs;
  const SocketAddr at = start();
  receiver_.reset();
  Client first = dial(at, {"qurel"});
  EXPECT_TRUE(eventually([&] { return count_lines(logs, "quic_server.cpp-") == 1; }));
  Client second = dial(at, {"qurel"});
  EXPECT_TRUE(eventually([&] { return count_lines(logs, "quic_server.cpp-") == 2; }));
  // Both links were dropped after their failed hand-overs.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(links_.size(), 2u);
  EXPECT_TRUE(links_[0].expired());
  EXPECT_TRUE(links_[1].expired());
}

TEST_F(ServerTest, CancellationEndsTheTaskAtOnceWhileWaitingOrPausing) {
  // Waiting: the listener table loses its entry.
  ListenersUnicastIP table;
  token_ = table.token().child_token();
  QuicServer waiting = ok(listen("quic/127.0.0.1:0#" + server_keys(server_cert_)));
  ASSERT_TRUE(table
                  .add_listener(protocol::EndPoint::from_str("quic/127.0.0.1:1").value(), waiting.local,
                                QuicAcceptor::accept_task(std::move(waiting.acceptor)), token_)
                  .has_value());
  ASSERT_EQ(table.get_endpoints().size(), 1u);
  token_.cancel();
  EXPECT_TRUE(eventually([&] { return table.get_endpoints().empty(); }, 2s));

  // Pausing after a failed handshake: the pause asked for is the throttle time.
  token_ = task::CancellationToken();
  std::atomic<long long> asked{0};
  sleep_ = [&asked](std::chrono::microseconds duration) -> asio::awaitable<void> {
    asked = duration.count();
    co_await sleep_for(std::chrono::hours(1));
  };
  const SocketAddr at = start("?multistream=0");
  EXPECT_FALSE(connect(at, client_tls(trust()), {.alpn = {"qurel-ms"}}).has_value());
  ASSERT_TRUE(eventually([&] { return asked.load() != 0; }));
  EXPECT_EQ(asked.load(), 100000);
  token_.cancel();
  EXPECT_TRUE(eventually([&] { return task_->is_finished(); }, 2s));
  QResult<QResult<void>> ended = rt_.block_on(task_->join());
  task_.reset();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
}

}  // namespace
}  // namespace qurel::links::quic
