// The process-wide registry of QUIC connection statistics, which the network adaptation reads:
// every outgoing QUIC stream link runs a poller that samples its connection every 50 ms and
// publishes a QuicStats record. Readers take a snapshot of every live connection, or subscribe
// to a channel that holds the record published last by any connection.
// The registry is made on first use and lives until the process ends. Its map and its channel
// have locks of their own, and the map's is never held while the channel is written.
// Thread safety: every function may be called from any thread; a Subscriber is used by one
// task at a time.
#pragma once

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qurel::task {
class TaskController;
}  // namespace qurel::task

namespace qurel::links {

namespace quic {
class QuicConnection;
struct ConnCounters;
struct PathStats;
}  // namespace quic

// One sample of one connection; counters are cumulative from the connection's start.
// Sources and their limits:
// - cwnd is never above the connection's cap;
// - sent_packets counts packets written (a coalesced handshake datagram may count up to 3
//   packets fewer);
// - approximate: lost_packets (losses counted per open stream, plus lost datagram packets),
//   frame_tx_stream (STREAM frames of new data, retransmissions not counted), frame_rx_stream
//   (deliveries of in-order stream data);
// - black_holes_detected is always 0: the QUIC implementation detects no MTU black holes.
struct QuicStats {
  std::chrono::steady_clock::time_point sampled_at;
  std::uint64_t connection_id = 0;
  std::uint64_t rtt_us = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t black_holes_detected = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t frame_tx_datagram = 0;
  std::uint64_t frame_tx_stream = 0;
  std::uint64_t frame_rx_datagram = 0;
  std::uint64_t frame_rx_stream = 0;
  std::uint16_t current_mtu = 0;
  bool is_multistream = false;
  bool is_mixed_rel = false;

  friend bool operator==(const QuicStats&, const QuicStats&) = default;
};

namespace stats {

inline constexpr std::chrono::milliseconds POLL_PERIOD{50};

// Inserts or replaces the entry of `record.connection_id`, then makes `record` the channel's
// value and wakes its waiting subscribers.
void publish(const QuicStats& record);
// Removes the connection's entry; the channel keeps its value.
void remove(std::uint64_t connection_id);
// A copy of every entry (one per live connection), in no particular order.
std::vector<QuicStats> snapshot_all();

// A reader of the channel.
class Subscriber {
 public:
  // The record published last, by any connection; nothing before the first publication.
  std::optional<QuicStats> borrow() const;
  // Waits until a publication this subscriber has not seen yet happened (at once when one
  // did), and marks everything published until now seen. A new subscriber has seen nothing.
  // Cancellation: completes with no error, leaving the publications unseen.
  asio::awaitable<void> changed();

 private:
  std::uint64_t seen_ = 0;
};

Subscriber subscribe();

// rtt in whole microseconds, truncated.
std::uint64_t rtt_us(std::chrono::nanoseconds rtt);

// The record of a connection's sample taken `now`.
QuicStats make_quic_stats(std::uint64_t connection_id, const quic::PathStats& path, const quic::ConnCounters& counters,
                          bool multistream, bool mixed_reliability, std::chrono::steady_clock::time_point now);

// The tick after `previous` that is not before `now`: ticks missed during a stall are
// skipped, not caught up in a burst.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point previous,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::nanoseconds period = POLL_PERIOD);

// Starts the poller of `connection` through `tasks`: a sample at once, then every 50 ms,
// until the connection has a close reason; then it warns "[quic] connection {} closed: {} —
// stats poller exiting", removes the entry and ends. It never closes the connection.
void spawn_poller(task::TaskController& tasks, const quic::QuicConnection& connection, bool multistream,
                  bool mixed_reliability);

}  // namespace stats
}  // namespace qurel::links
