#include <velko/network/quic_stats.hpp>

#include "arith.hpp"

#include <velko/core/spawn_logged.hpp>

#include <qurel/log/log.hpp>
#include <qurel/sync/mutex.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velko::network::quic_stats {

namespace {

constexpr std::string_view kLog = "velko_network::quic_stats";

// The dominant connection's latest health, written by the adapter task only, never cleared.
// Made on first use and never destroyed: readers may call in while the process exits.
qurel::sync::Mutex<std::optional<TransportHealth>>& DOMINANT_HEALTH() {
  static auto* const cell = new qurel::sync::Mutex<std::optional<TransportHealth>>();
  return *cell;
}

boost::asio::awaitable<void> adapter_task(SnapshotWatch::Sender snapshots) {
  QLOG(info, kLog, "quic_stats: subscribing to qurel_link_quic::QuicStats");
  Adapter adapter(std::chrono::steady_clock::now());
  qurel::links::stats::Subscriber registry = qurel::links::stats::subscribe();
  for (;;) {
    co_await registry.changed();
    // An abort completes the wait without an error: end quietly instead of reading the same
    // record again.
    const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (cancelled != boost::asio::cancellation_type::none) co_return;
    const std::optional<qurel::links::QuicStats> record = registry.borrow();
    if (!record) continue;
    if (std::optional<TransportSnapshot> snapshot = adapter.on_record(*record, std::chrono::steady_clock::now())) {
      snapshots.send_if_receivers(std::move(snapshot));
    }
  }
  // The registry never closes its channel; a closed one would end the adapter here, and the
  // snapshot receivers would see their watch closed.
  QLOG(info, kLog, "quic_stats: QuicStats channel closed, adapter exiting");
}

}  // namespace

SpawnedSource spawn_source(const boost::asio::any_io_executor& executor) {
  auto [sender, receiver] = SnapshotWatch::make(std::nullopt);
  core::SpawnHandle task = core::spawn_logged(executor, adapter_task(std::move(sender)));
  return {std::move(receiver), std::move(task)};
}

TransportHealth TransportHealth::from(const qurel::links::QuicStats& s) {
  return {.connection_id = s.connection_id,
          .is_multistream = s.is_multistream,
          .is_mixed_rel = s.is_mixed_rel,
          .rtt_us = s.rtt_us,
          .cwnd = s.cwnd,
          .lost_packets = s.lost_packets,
          .sent_packets = s.sent_packets,
          .congestion_events = s.congestion_events,
          .black_holes_detected = s.black_holes_detected,
          .current_mtu = s.current_mtu,
          .udp_tx_bytes = s.udp_tx_bytes,
          .udp_tx_datagrams = s.udp_tx_datagrams,
          .udp_rx_bytes = s.udp_rx_bytes,
          .frame_tx_datagram = s.frame_tx_datagram,
          .frame_tx_stream = s.frame_tx_stream,
          .frame_rx_datagram = s.frame_rx_datagram,
          .frame_rx_stream = s.frame_rx_stream};
}

void to_json(nlohmann::ordered_json& out, const TransportHealth& h) {
  out = nlohmann::ordered_json::object();
  out["connection_id"] = h.connection_id;
  out["is_multistream"] = h.is_multistream;
  out["is_mixed_rel"] = h.is_mixed_rel;
  out["rtt_us"] = h.rtt_us;
  out["cwnd"] = h.cwnd;
  out["lost_packets"] = h.lost_packets;
  out["sent_packets"] = h.sent_packets;
  out["congestion_events"] = h.congestion_events;
  out["black_holes_detected"] = h.black_holes_detected;
  out["current_mtu"] = h.current_mtu;
  out["udp_tx_bytes"] = h.udp_tx_bytes;
  out["udp_tx_datagrams"] = h.udp_tx_datagrams;
  out["udp_rx_bytes"] = h.udp_rx_bytes;
  out["frame_tx_datagram"] = h.frame_tx_datagram;
  out["frame_tx_stream"] = h.frame_tx_stream;
  out["frame_rx_datagram"] = h.frame_rx_datagram;
  out["frame_rx_stream"] = h.frame_rx_stream;
}

TransportSnapshot snapshot_from(const qurel::links::QuicStats& s) {
  return {.cwnd_bytes = s.cwnd,
          .rtt = rtt_from_us(s.rtt_us),
          .connection_id = s.connection_id,
          .lost_packets = s.lost_packets,
          .sent_packets = s.sent_packets,
          .bytes_sent = s.udp_tx_bytes,
          .congestion_events = s.congestion_events};
}

const ConnRate* Dominance::rate(std::uint64_t connection_id) const {
  const auto it = rates_.find(connection_id);
  return it == rates_.end() ? nullptr : &it->second;
}

bool Dominance::is_dominant(const qurel::links::QuicStats& sample, Instant now) {
  const auto [it, inserted] = rates_.try_emplace(sample.connection_id, ConnRate{sample.udp_tx_bytes, 0.0, now});
  ConnRate& entry = it->second;
  const double dt = std::chrono::duration<double>(elapsed(entry.updated_at, now)).count();
  if (dt >= 0.04) {
    const std::uint64_t delta = sample.udp_tx_bytes > entry.last_tx_bytes ? sample.udp_tx_bytes - entry.last_tx_bytes : 0;
    entry.tx_rate_bps = 0.7 * entry.tx_rate_bps + 0.3 * (static_cast<double>(delta) * 8.0 / dt);
    entry.last_tx_bytes = sample.udp_tx_bytes;
    entry.updated_at = now;
  }
  const double rate = entry.tx_rate_bps;

  if (!dominant_ || *dominant_ == sample.connection_id) {
    dominant_ = sample.connection_id;
    return true;
  }
  const ConnRate* current = this->rate(*dominant_);
  if (current == nullptr || now - current->updated_at > std::chrono::seconds(2) ||
      rate > 2.0 * std::max(current->tx_rate_bps, 1.0)) {
    dominant_ = sample.connection_id;
    return true;
  }
  return false;
}

std::optional<TransportSnapshot> Adapter::on_record(const qurel::links::QuicStats& record, Instant now) {
  if (!dominance_.is_dominant(record, now)) return std::nullopt;
  *DOMINANT_HEALTH().lock() = TransportHealth::from(record);
  if (now - last_log_ >= std::chrono::seconds(2)) {
    QLOG(info, kLog,
         "[xport] conn={} multistream={} mixed_rel={} mtu={} frame_tx_dgram={} frame_tx_stream={} udp_tx_dgrams={} "
         "frame_rx_dgram={} frame_rx_stream={}",
         record.connection_id, record.is_multistream, record.is_mixed_rel, record.current_mtu,
         record.frame_tx_datagram, record.frame_tx_stream, record.udp_tx_datagrams, record.frame_rx_datagram,
         record.frame_rx_stream);
    last_log_ = now;
  }
  return snapshot_from(record);
}

std::optional<TransportHealth> latest_dominant_health() {
  if (std::optional<TransportHealth> health = *DOMINANT_HEALTH().lock()) return health;
  if (const std::optional<qurel::links::QuicStats> latest = qurel::links::stats::subscribe().borrow()) {
    return TransportHealth::from(*latest);
  }
  return std::nullopt;
}

}  // namespace velko::network::quic_stats
