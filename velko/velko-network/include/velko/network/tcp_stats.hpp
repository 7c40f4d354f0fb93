// The synthetic TCP statistics source, used when the media do not travel over QUIC: every
// 50 ms it turns six process-wide counters, fed by the video senders and the kernel TCP
// poller, into a TransportSnapshot (connection id 0, no congestion window).
// The counters are plain atomics that writers in other layers load, store and add to with
// relaxed ordering. The per-tick computation is SyntheticSource, a plain object that takes
// the counters' values and `now`. Logs on "velko_network::tcp_stats".
// Thread safety: the counters from any thread; a SyntheticSource is used by one task.
#pragma once

#include <velko/network/snapshot_watch.hpp>
#include <velko/network/transport_snapshot.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velko::network::tcp_stats {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds POLL_PERIOD{50};

// The latest RTT to the receiver in microseconds (stored by the video publisher's NACK path).
inline std::atomic<std::uint64_t> RTT_US{50'000};
// Video bytes and messages handed to the session (added by the track workers).
inline std::atomic<std::uint64_t> BYTES_SENT{0};
inline std::atomic<std::uint64_t> PACKETS_SENT{0};
// Packets the receiver reported missing (added by the NACK path).
inline std::atomic<std::uint64_t> PACKETS_LOST{0};
// The router sockets' kernel send queues and retransmit count (overwritten by the poller).
inline std::atomic<std::uint64_t> KERNEL_TX_QUEUE_BYTES{0};
inline std::atomic<std::uint64_t> KERNEL_RETRANSMITS{0};

// One reading of the six counters.
struct Counters {
  std::uint64_t rtt_us = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t kernel_tx_queue_bytes = 0;
  std::uint64_t kernel_retransmits = 0;
};

// The counters now (relaxed loads).
Counters read_counters();

// The source's state between ticks: the transmit-rate estimate and the previous byte count.
class SyntheticSource {
 public:
  SyntheticSource(std::uint64_t bytes_sent, Instant now) : prev_bytes_(bytes_sent), last_tick_(now), last_log_(now) {}

  // One tick at `now`: updates the rate from the bytes sent since the last tick (an elapsed
  // time of zero counts as 1 ms), estimates the kernel queue's delay from the queue depth at
  // that rate (above 32,768 bytes and 500,000 bit/s, at most 500 ms), and returns the
  // snapshot. Logs a summary every 5 s.
  TransportSnapshot tick(const Counters& counters, Instant now);

  double rate_bps() const { return rate_; }
  // The queue delay the last tick added to the RTT.
  std::uint64_t queue_us() const { return queue_us_; }

 private:
  std::uint64_t prev_bytes_;
  Instant last_tick_;
  Instant last_log_;
  double rate_ = 0;
  std::uint64_t queue_us_ = 0;
};

// Starts the source task on `executor`; returns it with the receiver of its snapshots: a tick at
// once, then every 50 ms (missed ticks caught up), until no receiver is left.
SpawnedSource spawn_source(const boost::asio::any_io_executor& executor);

}  // namespace velko::network::tcp_stats
