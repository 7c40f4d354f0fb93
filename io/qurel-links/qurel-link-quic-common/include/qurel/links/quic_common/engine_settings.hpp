// EngineSettings: the settings of QUIC connections made by the engine, one set per client
// connect or per listener. The defaults are the ones every connection runs with; the client
// and the listener change only the stream limits, the congestion controller and the MTU.
//
// Limits of the QUIC implementation underneath (ngtcp2):
// - the initial congestion window cannot be set: it is min(10 x mss, max(2 x mss, 14720)),
//   14,520 bytes at 1452-byte packets, whatever the congestion controller;
// - there is no pluggable congestion controller: a cap on the window is a gate in the send
//   path, not a wrapped controller;
// - every path starts at 1200 bytes and runs path-MTU discovery once, up to
//   `max_tx_udp_payload_size`; a fixed packet size (`fixed_packet_size`) sends that size from
//   the first packet, with no discovery and no fallback when the path drops large packets.
// Thread safety: a plain value type.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qurel::links::quic {

enum class CongestionAlgo : std::uint8_t { Cubic, Bbr };

struct EngineSettings {
  // A connection with no packet from its peer for this long ends; a silent peer during the
  // handshake too (there is no handshake timeout of its own).
  std::chrono::milliseconds idle_timeout{30000};
  // Flow-control window of each stream the peer sends on; credit comes back as the reader
  // consumes. There is no connection-wide receive limit.
  std::uint64_t stream_receive_window = 1'250'000;
  // Unacknowledged stream data kept per connection (the send window).
  std::uint64_t send_window = 10'000'000;
  // Received datagrams waiting for their reader; the oldest go first when it is exceeded.
  std::size_t datagram_receive_buffer = 1'250'000;
  // Datagrams waiting to be sent; the oldest go first when it is exceeded.
  std::size_t datagram_send_buffer = 1 << 20;
  // Largest DATAGRAM frame accepted from the peer; 0 refuses datagrams.
  std::uint64_t max_datagram_frame_size = 65535;
  // Streams the peer may open concurrently.
  std::uint64_t max_bidi_streams = 0;
  std::uint64_t max_uni_streams = 0;
  CongestionAlgo congestion = CongestionAlgo::Cubic;
  // Largest UDP payload sent: the upper bound of path-MTU discovery, or the size of every
  // full packet when `fixed_packet_size` is set.
  std::uint16_t max_tx_udp_payload_size = 1452;
  bool fixed_packet_size = false;
};

}  // namespace qurel::links::quic
