#include <qurel/links/quic_common/quic_connection.hpp>
#include <qurel/log/capture_sink.hpp>

#include "engine_fixture.hpp"

namespace qurel::links::quic {
namespace {

class ConnectionTest : public EngineFixture {
 protected:
  struct Pair {
    QuicEndpoint server;
    QuicConnection client;
    QuicConnection accepted;
  };

  // Every full packet 1452 bytes from the start, so that 1,200-byte datagrams fit at once.
  static EngineSettings big_packets(EngineSettings settings = {}) {
    settings.max_tx_udp_payload_size = 1452;
    settings.fixed_packet_size = true;
    return settings;
  }

  Pair pair(EngineSettings client_settings = big_packets(), EngineSettings server_settings = big_packets(),
            std::function<QuicConnection::Clock::time_point()> clock = QuicConnection::Clock::now) {
    QuicEndpoint ep = server(default_role({"hq-29"}, server_settings));
    QuicConn client = ok(connect(ep, client_tls(trust()), {.alpn = {"hq-29"}, .settings = client_settings}));
    QuicConn accepted = ok(accept(ep));
    return Pair{std::move(ep), QuicConnection::create(client, clock), QuicConnection::create(accepted)};
  }

  std::vector<std::string> audit_lines(const log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& line : sink.lines()) {
      if (line.text.starts_with("[quic-dgram-audit]")) out.push_back(line.text);
    }
    return out;
  }
};

TEST_F(ConnectionTest, DatagramsAndTheirCountersMatchOnBothSides) {
  Pair p = pair();
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    const std::vector<std::uint8_t> datagram(100 + i, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(p.client.send_datagram(datagram).has_value());
  }
  std::vector<std::uint8_t> buffer(2000);
  std::uint64_t bytes = 0;
  for (int i = 0; i < kCount; ++i) {
    const QResult<std::size_t> n = rt_.block_on(p.accepted.read_datagram(buffer));
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, 100u + i);
    EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(i));
    bytes += *n;
  }
  EXPECT_EQ(p.client.audit().tx_accepted, kCount);
  EXPECT_EQ(p.client.audit().tx_bytes, bytes);
  EXPECT_EQ(p.client.connection().counters().datagram_frames_tx, kCount);
  EXPECT_EQ(p.accepted.audit().rx_delivered, kCount);
  EXPECT_EQ(p.accepted.audit().rx_bytes, bytes);
  EXPECT_EQ(p.accepted.connection().counters().datagram_frames_rx, kCount);
  EXPECT_EQ(p.client.audit().tx_errors + p.client.audit().tx_space_pressure + p.accepted.audit().rx_errors, 0u);
}

TEST_F(ConnectionTest, SendsCountSpacePressureAndRefusals) {
  EngineSettings small_queue = big_packets();
  small_queue.datagram_send_buffer = 1000;
  EngineSettings no_datagrams = big_packets();
  no_datagrams.max_datagram_frame_size = 0;
  {
    Pair p = pair(small_queue);
    EXPECT_TRUE(p.client.send_datagram(std::vector<std::uint8_t>(1200, 1)).has_value());
    EXPECT_EQ(p.client.audit().tx_space_pressure, 1u);
    EXPECT_EQ(p.client.audit().tx_accepted, 1u);
    EXPECT_EQ(p.client.audit().tx_bytes, 1200u);
    const auto too_large = p.client.send_datagram(std::vector<std::uint8_t>(1500, 1));
    EXPECT_EQ(too_large.error().message(), "datagram too large");
    EXPECT_EQ(p.client.audit().tx_errors, 1u);
  }
  {
    Pair p = pair(big_packets(), no_datagrams);
    const auto refused = p.client.send_datagram(std::vector<std::uint8_t>(10, 1));
    EXPECT_EQ(refused.error().message(), "datagrams not supported by peer");
    EXPECT_EQ(p.client.audit().tx_errors, 1u);
    EXPECT_EQ(p.client.audit().tx_accepted + p.client.audit().tx_space_pressure, 0u);
  }
}

TEST_F(ConnectionTest, ReportsComeTwoSecondsApartOnTheAuditClock) {
  using Clock = QuicConnection::Clock;
  const Clock::time_point start = Clock::now();
  auto fake = std::make_shared<std::atomic<Clock::duration::rep>>(0);
  Pair p = pair(big_packets(), big_packets(), [start, fake] { return start + Clock::duration(fake->load()); });
  log::CaptureSink sink;
  const std::vector<std::uint8_t> datagram(10, 1);
  auto send_at = [&](std::chrono::milliseconds at) {
    fake->store(std::chrono::duration_cast<Clock::duration>(at).count());
    ASSERT_TRUE(p.client.send_datagram(datagram).has_value());
  };
  send_at(1900ms);
  EXPECT_EQ(audit_lines(sink).size(), 0u);
  send_at(2000ms);
  EXPECT_EQ(audit_lines(sink).size(), 1u);
  send_at(3500ms);
  EXPECT_EQ(audit_lines(sink).size(), 1u);
  send_at(4000ms);
  ASSERT_EQ(audit_lines(sink).size(), 2u);
  EXPECT_EQ(audit_lines(sink)[1].find(fmt::format("[quic-dgram-audit] conn={} tx_accepted=4 tx_bytes=40 tx_frame=",
                                                  p.client.connection().id())),
            0u)
      << audit_lines(sink)[1];
}

TEST_F(ConnectionTest, CloseWritesOneAuditLineAndClosesOnce) {
  Pair p = pair();
  log::CaptureSink sink;
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(p.client.close());
  ASSERT_EQ(audit_lines(sink).size(), 1u);
  const std::uint64_t packets = p.client.connection().counters().packets_written;
  QuicConnection clone = p.client;
  EXPECT_FALSE(clone.close());
  EXPECT_EQ(audit_lines(sink).size(), 1u);
  EXPECT_EQ(p.client.connection().counters().packets_written, packets);
  ASSERT_TRUE(eventually([&] { return p.accepted.connection().close_reason().has_value(); }));
  EXPECT_EQ(p.accepted.connection().close_reason(),
            (CloseReason{CloseReason::Kind::PeerClose, true, 0, std::string(1, '\0')}));
  // Reads and sends on a closed connection fail and are counted.
  std::vector<std::uint8_t> buffer(10);
  const auto read = rt_.block_on(p.accepted.read_datagram(buffer));
  EXPECT_TRUE(read.error().message().starts_with("connection lost: closed by the peer")) << read.error();
  EXPECT_EQ(p.accepted.audit().rx_errors, 1u);
  EXPECT_TRUE(p.client.send_datagram(buffer).error().message().starts_with("connection lost: closed locally"));
}

TEST_F(ConnectionTest, PendingOrDroppedNeverGoNegative) {
  Pair p = pair();
  // Frames the audit never saw handed over: more frames than accepted datagrams.
  QuicConn raw = p.client.connection();
  ASSERT_TRUE(raw.send_datagram(std::vector<std::uint8_t>(10, 1)).has_value());
  ASSERT_TRUE(eventually([&] { return raw.counters().datagram_frames_tx == 1; }));
  log::CaptureSink sink;
  p.client.report_datagram_audit();
  ASSERT_EQ(audit_lines(sink).size(), 1u);
  EXPECT_NE(audit_lines(sink)[0].find(" tx_accepted=0 tx_bytes=0 tx_frame=1 tx_pending_or_dropped=0 "),
            std::string::npos)
      << audit_lines(sink)[0];
  ASSERT_TRUE(eventually([&] { return p.accepted.connection().counters().datagram_frames_rx == 1; }));
  p.accepted.report_datagram_audit();
  EXPECT_NE(audit_lines(sink)[1].find(" rx_frame=1 rx_delivered=0 rx_pending_or_dropped=1 "), std::string::npos)
      << audit_lines(sink)[1];
}

}  // namespace
}  // namespace qurel::links::quic
