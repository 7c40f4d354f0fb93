// The QUIC statistics source: follows the per-connection records the QUIC links publish every
// 50 ms, picks the dominant connection by transmit rate, and turns its records into
// TransportSnapshot values; it also keeps the dominant connection's latest TransportHealth for
// the telemetry and heartbeat records (latest_dominant_health). The choice of the dominant
// connection is Dominance, a plain object that takes `now`. Logs on "velko_network::quic_stats".
// Thread safety: spawn_source and latest_dominant_health from any thread; a Dominance or an Adapter is used by
// one task.
#pragma once

#include <velko/network/snapshot_watch.hpp>
#include <velko/network/transport_snapshot.hpp>

#include <qurel/links/quic/quic_stats.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace velko::network::quic_stats {

using Instant = std::chrono::steady_clock::time_point;

// The health of the dominant QUIC connection: a copy of one record's fields.
struct TransportHealth {
  std::uint64_t connection_id = 0;
  bool is_multistream = false;
  bool is_mixed_rel = false;
  std::uint64_t rtt_us = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t black_holes_detected = 0;
  std::uint16_t current_mtu = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t frame_tx_datagram = 0;
  std::uint64_t frame_tx_stream = 0;
  std::uint64_t frame_rx_datagram = 0;
  std::uint64_t frame_rx_stream = 0;

  static TransportHealth from(const qurel::links::QuicStats& stats);
  friend bool operator==(const TransportHealth&, const TransportHealth&) = default;
};

// An object with the members in the order of the struct's fields (the heartbeat's form).
void to_json(nlohmann::ordered_json& out, const TransportHealth& health);

// The snapshot of one record: congestion window, RTT, id and the loss, send and congestion
// counters of the connection.
TransportSnapshot snapshot_from(const qurel::links::QuicStats& stats);

// One connection's transmit-rate estimate.
struct ConnRate {
  std::uint64_t last_tx_bytes = 0;
  double tx_rate_bps = 0;
  Instant updated_at;
};

// The rate table of every connection seen (never pruned) and the dominant one.
class Dominance {
 public:
  // Updates the record's rate entry (at most every 40 ms) and answers whether its connection
  // is, or now becomes, the dominant one: the first connection seen; one whose rate is more
  // than twice the dominant's (at least 1 bit/s); any when the dominant's entry has not been
  // updated for more than 2 s.
  bool is_dominant(const qurel::links::QuicStats& sample, Instant now);

  std::optional<std::uint64_t> dominant() const { return dominant_; }
  const ConnRate* rate(std::uint64_t connection_id) const;

 private:
  std::unordered_map<std::uint64_t, ConnRate> rates_;
  std::optional<std::uint64_t> dominant_;
};

// The adapter task's step for one record read from the registry: nothing for a record of a
// connection that is not dominant (only its rate entry changes); otherwise it stores the
// record's health as the process-wide dominant health, logs the connection's framing every
// 2 s, and returns the snapshot to publish.
class Adapter {
 public:
  explicit Adapter(Instant now) : last_log_(now) {}
  std::optional<TransportSnapshot> on_record(const qurel::links::QuicStats& record, Instant now);

 private:
  Dominance dominance_;
  Instant last_log_;
};

// Starts the adapter task on `executor`; returns it with the receiver of its snapshots. The task
// subscribes to the QUIC statistics registry and runs until it is aborted; it keeps the
// dominant health current even when no receiver is left, and publishes only while one is.
SpawnedSource spawn_source(const boost::asio::any_io_executor& executor);

// The dominant connection's latest health; before the source has seen a dominant record,
// the registry's latest record converted; nothing when there is none.
std::optional<TransportHealth> latest_dominant_health();

}  // namespace velko::network::quic_stats
