// TransportSnapshot: one sample of the transport that carries the robot's media to its router,
// as the QUIC and TCP statistics sources publish it and the forecast reads it. Counters are
// cumulative since the connection (QUIC) or the process (TCP) started.
// Thread safety: a plain value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace velko::network {

struct TransportSnapshot {
  // The congestion window in bytes; absent for the TCP source.
  std::optional<std::uint64_t> cwnd_bytes;
  std::chrono::nanoseconds rtt{0};
  // 0 for the TCP source.
  std::uint64_t connection_id = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t congestion_events = 0;

  friend bool operator==(const TransportSnapshot&, const TransportSnapshot&) = default;
};

// A round-trip time given in microseconds as a duration; saturates at the largest duration
// (about 292 years) rather than wrapping.
constexpr std::chrono::nanoseconds rtt_from_us(std::uint64_t us) {
  constexpr auto max_us = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000);
  return us >= max_us ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(static_cast<std::int64_t>(us) * 1000);
}

}  // namespace velko::network
