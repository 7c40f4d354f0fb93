// UDP segmentation and receive offload in the QUIC endpoint: a bulk exchange arrives intact
// whichever side uses which offload, the offloads really carry the packets when on, and a
// socket that refuses segmentation falls back to one datagram per packet. The endpoint's
// socket queues a burst of several megabytes.
#include <sys/socket.h>

#include <fstream>

#include "engine/engine.hpp"
#include "engine_fixture.hpp"

namespace qurel::links::quic {
namespace {

using detail::EndpointCore;

struct Side {
  UdpOffload offload;
  // Sets SO_NO_CHECK, with which the system refuses every segmented send.
  bool refuses_segmentation = false;
};

class OffloadTest : public EngineFixture {
 protected:
  // An endpoint on loopback with `side`'s offloads; its core is kept in `core` for its counters.
  QuicEndpoint endpoint(const Side& side, std::optional<ServerRole> role, std::shared_ptr<EndpointCore>& core) {
    asio::io_context context;
    asio::ip::udp::socket socket(context, loopback().udp());
    if (side.refuses_segmentation) {
      const int on = 1;
      EXPECT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    core = ok(EndpointCore::create(std::move(socket), std::move(role), side.offload));
    return QuicEndpoint(std::make_shared<detail::EndpointUser>(core));
  }

  void write_all(QuicConn& conn, std::int64_t stream, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) bytes = bytes.subspan(ok(rt_.block_on(conn.stream_write(stream, bytes))));
  }

  std::vector<std::uint8_t> read_exactly(QuicConn& conn, std::int64_t stream, std::size_t size) {
    std::vector<std::uint8_t> got(size);
    for (std::size_t at = 0; at < size;) {
      at += ok(rt_.block_on(conn.stream_read(stream, std::span(got).subspan(at))));
    }
    return got;
  }
};

TEST_F(OffloadTest, BulkDataArrivesIntactWithEachOffloadOnOrOffAndTheOnesOnCarryThePackets) {
  const UdpOffload system = udp_offload_support();
  if (!system.segment || !system.receive) GTEST_SKIP() << "this system refuses UDP segmentation or receive offload";
  struct Row {
    const char* name;
    Side client;
    Side server;
  };
  const UdpOffload both{true, true};
  const UdpOffload none{false, false};
  const Row rows[] = {
      {"both sides offload", {both}, {both}},
      {"segmented towards a socket without receive offload", {both}, {{true, false}}},
      {"no offload", {none}, {none}},
      {"segmentation refused by the client's socket", {both, true}, {both}},
  };
  std::vector<std::uint8_t> up(700 * 1024);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 31 + i / 1024);
  std::vector<std::uint8_t> down(up.rbegin(), up.rend());
  const TlsClientConfig tls = client_tls(trust());
  EngineSettings settings;
  settings.max_bidi_streams = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<EndpointCore> server_core;
    std::shared_ptr<EndpointCore> client_core;
    QuicEndpoint server = endpoint(row.server, default_role({"qurel"}, settings), server_core);
    QuicEndpoint client = endpoint(row.client, std::nullopt, client_core);
    QuicConn conn = ok(rt_.block_on(client.connect(server.local_addr(), "localhost", tls, {"qurel"}, settings)));
    QuicConn accepted = ok(accept(server));
    const std::int64_t out = ok(conn.open_bidi_stream());
    write_all(conn, out, up);
    const std::int64_t in = ok(rt_.block_on(accepted.accept_bidi_stream()));
    EXPECT_TRUE(read_exactly(accepted, in, up.size()) == up);
    write_all(accepted, in, down);
    EXPECT_TRUE(read_exactly(conn, out, down.size()) == down);

    // What each side's socket did, per its offloads.
    const auto check_side = [](const char* who, const Side& side, const EndpointCore& core, const Side& peer) {
      SCOPED_TRACE(who);
      const EndpointCore::IoCounters io = core.io_counters();
      const bool segments = side.offload.segment && !side.refuses_segmentation;
      EXPECT_EQ(core.offload().segment, segments);
      EXPECT_EQ(core.offload().receive, side.offload.receive);
      if (segments) {
        EXPECT_GT(io.segmented_sends, 0u);
      } else {
        EXPECT_EQ(io.segmented_sends, 0u);
      }
      // Joined datagrams come only to a socket that asked for them, from a peer that segments.
      if (side.offload.receive && peer.offload.segment && !peer.refuses_segmentation) {
        EXPECT_LT(io.receive_calls, io.datagrams_received);
      } else {
        EXPECT_EQ(io.receive_calls, io.datagrams_received);
      }
    };
    check_side("client", row.client, *client_core, row.server);
    check_side("server", row.server, *server_core, row.client);
  }
}

// The default receive buffer (about 200 KB) overflows within one congestion window while the
// reader waits for a thread; the endpoint asks for 4 MiB, which the system caps at its maximum.
TEST_F(OffloadTest, TheEndpointsSocketQueuesABurstAsLargeAsTheSystemAllows) {
  int system_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> system_max;
  const auto buffer_of = [](int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    return size;
  };
  asio::io_context context;
  asio::ip::udp::socket socket(context, loopback().udp());
  // The endpoint keeps the descriptor's number: it only moves the socket to its own executor.
  const int fd = socket.native_handle();
  const int before = buffer_of(fd);
  const int wanted = std::min(system_max, 4 << 20);
  if (wanted <= before) GTEST_SKIP() << "this system allows no receive buffer above its default";
  std::shared_ptr<EndpointCore> core = ok(EndpointCore::create(std::move(socket), std::nullopt));
  // The system reports twice the size asked for (its bookkeeping share included).
  EXPECT_GE(buffer_of(fd), wanted);
}

}  // namespace
}  // namespace qurel::links::quic
