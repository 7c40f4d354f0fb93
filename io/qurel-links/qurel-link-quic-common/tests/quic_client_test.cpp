#include <qurel/link_test/udp_relay.hpp>
#include <qurel/links/quic_common/quic_client.hpp>
#include <qurel/log/capture_sink.hpp>

#include <atomic>
#include <filesystem>
#include <future>

#include "engine_fixture.hpp"

namespace qurel::links::quic {
namespace {

// The sockets this process has open.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
  }
  return count;
}

class ClientTest : public EngineFixture {
 protected:
  // What a QUIC link listener allows: one bidirectional and seven unidirectional streams.
  static EngineSettings listener_limits() {
    EngineSettings settings;
    settings.max_bidi_streams = 1;
    settings.max_uni_streams = 7;
    return settings;
  }
  QuicEndpoint listener(std::vector<std::string> alpn, const std::string& ip = "127.0.0.1") {
    return server(default_role(std::move(alpn), listener_limits()), ip);
  }
  // "quic/{to}?{metadata}#{config}", trusting the test CA.
  static std::string endpoint_text(const SocketAddr& to, const std::string& metadata, const std::string& config) {
    return fmt::format("quic/{}{}{}", to, metadata.empty() ? "" : "?" + metadata, "#" + config);
  }
  QResult<QuicClient> dial(const SocketAddr& to, const std::string& metadata, bool stream_mode = true,
                           std::string config = "") {
    if (config.empty()) config = trust();
    auto endpoint = protocol::EndPoint::from_str(endpoint_text(to, metadata, config));
    if (!endpoint) return std::unexpected(endpoint.error());
    return rt_.block_on(QuicClientBuilder{*endpoint, stream_mode, true}.into_future());
  }
  std::string dial_error(const std::string& text, bool stream_mode = true) {
    auto endpoint = protocol::EndPoint::from_str(text);
    if (!endpoint) return "bad endpoint: " + endpoint.error().message();
    QResult<QuicClient> client = rt_.block_on(QuicClient::create(*endpoint, stream_mode, true));
    return client ? "connected" : client.error().message();
  }
};

TEST_F(ClientTest, ModesStreamLimitsAndSourceFollowTheEndpointAndTheAgreedProtocol) {
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    std::string metadata;
    bool stream_mode;
    V server_alpn;
    std::string server_ip = "127.0.0.1";
    std::string agreed;
    bool streams = true;
    bool multistream = false;
    bool mixed = false;
    // What the client lets its peer open.
    int peer_bidi = 1;
    int peer_uni = 7;
  };
  const Row rows[] = {
      {.name = "datagram connect ignores even invalid stream modes",
       .metadata = "multistream=bogus;mixed_rel=nope",
       .stream_mode = false,
       .server_alpn = {"qurel-ms", "qurel", "hq-29"},
       .agreed = "hq-29",
       .streams = false,
       .peer_bidi = 0,
       .peer_uni = 0},
      {.name = "multistream 0", .metadata = "multistream=0", .stream_mode = true,
       .server_alpn = {"qurel-ms", "qurel", "hq-29"}, .agreed = "qurel", .peer_uni = 0},
      {.name = "multistream 1", .metadata = "multistream=1", .stream_mode = true,
       .server_alpn = {"qurel-ms", "qurel"}, .agreed = "qurel-ms", .multistream = true},
      {.name = "multistream auto, agreed without",
       .metadata = "",
       .stream_mode = true,
       .server_alpn = {"qurel", "hq-29"},
       .agreed = "qurel"},
      {.name = "qurel-mr agreed", .metadata = "mixed_rel=auto", .stream_mode = true,
       .server_alpn = {"qurel-mr", "qurel"}, .agreed = "qurel-mr", .mixed = true},
      {.name = "IPv6 destination", .metadata = "multistream=auto", .stream_mode = true,
       .server_alpn = {"qurel-ms"}, .server_ip = "::1", .agreed = "qurel-ms", .multistream = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuicEndpoint ep = listener(row.server_alpn, row.server_ip);
    QResult<QuicClient> client = dial(ep.local_addr(), row.metadata, row.stream_mode);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(*client->connection.connection().negotiated_alpn(), row.agreed);
    EXPECT_EQ(client->remote, ep.local_addr());
    // Without "bind": the unspecified address of the destination's family, a system port.
    EXPECT_TRUE(client->local.ip.is_unspecified());
    EXPECT_EQ(client->local.is_ipv6(), row.server_ip == "::1");
    EXPECT_NE(client->local.port, 0);
    EXPECT_EQ(client->streams.has_value(), row.streams);
    if (client->streams) { EXPECT_EQ(client->streams->multistream(), row.multistream); }
    EXPECT_EQ(client->mixed_reliability, row.mixed);
    EXPECT_FALSE(client->close_link_on_expiration);
    QuicConn accepted = ok(accept(ep));
    EXPECT_EQ(streams_allowed(accepted, true), row.peer_bidi);
    EXPECT_EQ(streams_allowed(accepted, false), row.peer_uni);
  }
}

TEST_F(ClientTest, FailuresNameTheirStepAndLeaveNoSocketOpen) {
  QuicEndpoint ep = listener({"qurel"});
  const std::string at = to_string(ep.local_addr());
  // Everything the runtime pools open on first use is open before counting, and the first
  // connection's socket is closed once its closing period ends. Sockets of earlier tests may
  // still be closing: a leak shows as a count above the one taken here.
  const std::size_t before = open_sockets();
  ASSERT_TRUE(dial(ep.local_addr(), "").has_value());
  ASSERT_TRUE(eventually([&] { return open_sockets() <= before; }, 15s));
  struct Row {
    const char* name;
    std::string endpoint;
    std::string error;  // exact, or a prefix when it ends with "..."
  };
  const Row rows[] = {
      {"no port", "quic/127.0.0.1", "Invalid QUIC address"},
      {"TLS settings", "quic/" + at + "#enable_mtls=maybe",
       "Cannot create a new QUIC client on " + at + ": Unknown enable mTLS argument: maybe"},
      {"stream mode", "quic/" + at + "?multistream=AUTO#" + trust(), "Invalid multistream config: AUTO"},
      {"iface with bind", "quic/" + at + "#iface=lo;bind=127.0.0.1:0",
       "error parsing socket config: Using Config options `iface` and `bind` in conjunction is unsupported at "
       "this time iface \"bind\""},
      {"bind unresolvable", "quic/" + at + "#bind=127.0.0.1", "error parsing socket config: invalid socket address"},
      {"dscp", "quic/" + at + "#dscp=fast", "error parsing socket config: Unknown DSCP argument: fast"},
      {"bind refused", "quic/" + at + "#bind=192.0.2.1:0;" + trust(),
       "Can not create a new QUIC link bound to 127.0.0.1: bind 192.0.2.1:0: ..."},
      {"MTU", "quic/" + at + "#initial_mtu=65536;" + trust(),
       "could not parse QUIC endpoint's initial_mtu value `65536`: number too large to fit in target type"},
      {"cap", "quic/" + at + "?cwnd_cap_kbps=0#" + trust(), "Invalid cwnd_cap_kbps config: 0"},
  };
  const std::size_t sockets = open_sockets();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string error = dial_error(row.endpoint);
    if (row.error.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(row.error.substr(0, row.error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, row.error);
    }
    // A refused dial may close its socket from the runtime a moment after the error returns;
    // a leaked one never goes.
    EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets; }, 5s)) << open_sockets() << " > " << sockets;
  }
  // A refused handshake keeps its socket only for the closing period.
  const std::string untrusted = dial_error("quic/" + at);
  EXPECT_TRUE(untrusted.starts_with("Can not create a new QUIC link bound to 127.0.0.1: handshake failed: "))
      << untrusted;
  EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets; }, 15s));
}

TEST_F(ClientTest, CapIsLoggedInKibAndNeverReportedAsExceeded) {
  QuicEndpoint ep = listener({"qurel"});
  log::CaptureSink logs;
  QResult<QuicClient> client = dial(ep.local_addr(), "cwnd_cap_kbps=1000");
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE(logs.contains("[quic] BBR cwnd clamped at 183 KiB (cwnd_cap_kbps param)"));
  EXPECT_LE(client->connection.connection().path_stats().cwnd, 187500u);
}

// A bulk transfer through a relay with a 20 ms round trip, sampling the sender's path.
class GateTest : public ClientTest {
 protected:
  struct Sampled {
    std::uint64_t max_in_flight = 0;
    std::uint64_t max_cwnd = 0;
    std::size_t packet = 0;
    bool delivered = false;
  };

  Sampled transfer(const std::string& metadata, std::size_t bytes) {
    QuicEndpoint ep = listener({"qurel"});
    link_test::UdpRelay relay(ep.local_addr());
    relay.set_delay(10ms);
    QuicClient client = ok(dial(relay.address(), metadata));
    const std::vector<std::uint8_t> data(bytes, 0x5a);
    std::atomic<bool> done{false};
    auto run = std::async(std::launch::async, [&] {
      const bool delivered = rt_.block_on([&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto receive = [&]() -> asio::awaitable<bool> {
          QuicConn accepted = ok(co_await ep.accept());
          QResult<QuicStreams> streams = co_await QuicStreams::accept(accepted);
          if (!streams) co_return false;
          std::vector<std::uint8_t> got(bytes);
          co_return (co_await streams->read_exact(got, 0)).has_value() && got == data;
        };
        auto [sent, received] = co_await (client.streams->write_all(data, 0) && receive());
        co_return sent.has_value() && received;
      }());
      done = true;
      return delivered;
    });
    Sampled out;
    while (!done) {
      const PathStats path = client.connection.connection().path_stats();
      out.max_in_flight = std::max(out.max_in_flight, path.bytes_in_flight);
      out.max_cwnd = std::max(out.max_cwnd, path.cwnd);
      out.packet = std::max(out.packet, path.max_udp_payload);
      std::this_thread::sleep_for(1ms);
    }
    out.delivered = run.get();
    return out;
  }
};

TEST_F(GateTest, CapHoldsBytesInFlightWhereTheUncappedConnectionGoesBeyond) {
  constexpr std::uint64_t kCap = 65536;  // cwnd_cap_kbps=1 is raised to the minimum cap
  const Sampled capped = transfer("cwnd_cap_kbps=1", 2'000'000);
  EXPECT_TRUE(capped.delivered);
  // New data stops a packet short of the cap; what the gate lets through past it is the
  // retransmissions and probes: a probe timeout (a loaded machine holding acknowledgements back
  // past it) sends two probe packets, seen as 2332 bytes over the cap.
  EXPECT_LE(capped.max_in_flight, kCap + 2 * capped.packet);
  EXPECT_LE(capped.max_cwnd, kCap);
  EXPECT_GT(capped.max_in_flight, kCap / 2);

  const Sampled uncapped = transfer("", 2'000'000);
  EXPECT_TRUE(uncapped.delivered);
  EXPECT_GT(uncapped.max_in_flight, kCap);
}

}  // namespace
}  // namespace qurel::links::quic
