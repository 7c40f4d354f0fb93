// The egress audit of one video track: compares, per window of frames, what the session
// accepted for the track with what actually left the machine on every QUIC connection, and
// says in plain words when the relay looks unreachable, when samples are being dropped inside
// the session's transmit path, and when datagram-mode chunks ride reliable streams. Its count of
// consecutive short windows is the track's publisher pressure.
// The track worker samples the QUIC statistics after each frame and reports every window; the
// audit never fails. Logs on "velko_network::egress_audit".
// Thread safety: one audit is used by one task; it needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace qurel::links {
struct QuicStats;
}  // namespace qurel::links

namespace velko::network {

// The counters of one QUIC connection that the audit reads, cumulative for the connection.
struct Egress {
  std::uint64_t datagram_frames = 0;
  std::uint64_t stream_frames = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_bytes = 0;

  friend bool operator==(const Egress&, const Egress&) = default;
};

class EgressAudit {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Makes the current snapshot one Egress per connection of `snapshot` (what
  // qurel::links::stats::snapshot_all returns), keyed by connection id.
  void sample(const std::vector<qurel::links::QuicStats>& snapshot);

  // Closes a window in which the session accepted `puts_accepted` samples of `bytes_accepted`
  // payload bytes for `track` (a name for the log lines). `datagram_mode`: the track sends its
  // chunks as datagrams; `has_subscribers`: its publisher has matching subscribers. Logs the
  // window's egress per connection (deltas since the last report, a counter that went back
  // counting 0, a new connection its whole history), then the conditions found. Returns the
  // number of consecutive windows whose egress fell below half the accepted bytes (0 without
  // QUIC statistics, puts or subscribers).
  std::uint32_t report(std::string_view track, std::uint64_t puts_accepted, std::uint64_t bytes_accepted,
                       bool datagram_mode, bool has_subscribers);
  // The same at `now` (on the monotonic clock), which times how long nothing was received.
  std::uint32_t report(std::string_view track, std::uint64_t puts_accepted, std::uint64_t bytes_accepted,
                       bool datagram_mode, bool has_subscribers, Instant now);

  // The last window's UDP bytes sent over all connections per accepted byte; 1.0 before the
  // first report and for a window without accepted bytes or without QUIC statistics.
  double last_egress_ratio() const { return last_egress_ratio_; }

 private:
  std::map<std::uint64_t, Egress> current_;
  std::map<std::uint64_t, Egress> previous_;
  // Since when no window received any UDP byte.
  std::optional<Instant> no_receive_since_;
  std::uint32_t infeasible_windows_ = 0;
  bool datagram_warning_given_ = false;
  double last_egress_ratio_ = 1.0;
};

}  // namespace velko::network
