#include <velko/network/egress_audit.hpp>

#include "arith.hpp"

#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/log/log.hpp>

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <string>

namespace velko::network {

namespace detail::egress_audit {

constexpr std::string_view kLog = "velko_network::egress_audit";

std::uint64_t delta(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

}  // namespace detail::egress_audit

using namespace detail::egress_audit;

void EgressAudit::sample(const std::vector<qurel::links::QuicStats>& snapshot) {
  current_.clear();
  for (const qurel::links::QuicStats& stats : snapshot) {
    current_[stats.connection_id] = Egress{.datagram_frames = stats.frame_tx_datagram,
                                           .stream_frames = stats.frame_tx_stream,
                                           .udp_tx_bytes = stats.udp_tx_bytes,
                                           .udp_rx_bytes = stats.udp_rx_bytes};
  }
}

std::uint32_t EgressAudit::report(std::string_view track, std::uint64_t puts_accepted, std::uint64_t bytes_accepted,
                                  bool datagram_mode, bool has_subscribers) {
  return report(track, puts_accepted, bytes_accepted, datagram_mode, has_subscribers,
                std::chrono::steady_clock::now());
}

std::uint32_t EgressAudit::report(std::string_view track, std::uint64_t puts_accepted, std::uint64_t bytes_accepted,
                                  bool datagram_mode, bool has_subscribers, Instant now) {
  Egress sum;
  std::string detail;
  for (const auto& [id, egress] : current_) {
    const auto before = previous_.find(id);
    const Egress last = before == previous_.end() ? Egress{} : before->second;
    const Egress window{.datagram_frames = delta(egress.datagram_frames, last.datagram_frames),
                        .stream_frames = delta(egress.stream_frames, last.stream_frames),
                        .udp_tx_bytes = delta(egress.udp_tx_bytes, last.udp_tx_bytes),
                        .udp_rx_bytes = delta(egress.udp_rx_bytes, last.udp_rx_bytes)};
    fmt::format_to(std::back_inserter(detail), " | conn={:x} +dg={} +stream={} +udp_tx={}KB +udp_rx={}KB", id,
                   window.datagram_frames, window.stream_frames, window.udp_tx_bytes / 1000,
                   window.udp_rx_bytes / 1000);
    sum.datagram_frames = saturating_add(sum.datagram_frames, window.datagram_frames);
    sum.stream_frames = saturating_add(sum.stream_frames, window.stream_frames);
    sum.udp_tx_bytes = saturating_add(sum.udp_tx_bytes, window.udp_tx_bytes);
    sum.udp_rx_bytes = saturating_add(sum.udp_rx_bytes, window.udp_rx_bytes);
  }
  QLOG(info, kLog, "[{}] egress audit: puts_accepted={} ({}KB) subs={}{}", track, puts_accepted,
       bytes_accepted / 1000, has_subscribers, current_.empty() ? std::string_view(" | no QUIC stats yet") : detail);
  previous_ = current_;

  const bool accepted = puts_accepted != 0 && bytes_accepted != 0;
  last_egress_ratio_ = current_.empty() || !accepted
                           ? 1.0
                           : static_cast<double>(sum.udp_tx_bytes) / static_cast<double>(bytes_accepted);
  if (current_.empty()) return 0;

  if (sum.udp_rx_bytes == 0) {
    if (!no_receive_since_) no_receive_since_ = now;
    const std::int64_t silent_secs = whole_secs(elapsed(*no_receive_since_, now));
    if (silent_secs > 9) {
      QLOG(error, kLog,
           "[{}] RELAY UNREACHABLE: no UDP bytes received from the relay on any QUIC connection for {}s while "
           "publishing — uplink is down or outbound UDP to the relay is blocked. Nothing published in this period "
           "can have reached viewers.",
           track, silent_secs);
    }
  } else {
    no_receive_since_.reset();
  }

  if (puts_accepted == 0 || !has_subscribers) {
    infeasible_windows_ = 0;
    return 0;
  }
  if (sum.udp_tx_bytes < (bytes_accepted >> 1)) {
    if (infeasible_windows_ < std::numeric_limits<std::uint32_t>::max()) ++infeasible_windows_;
    if (infeasible_windows_ >= 2) {
      QLOG(error, kLog,
           "[{}] streaming infeasible ({} consecutive windows): qurel accepted {} puts ({}KB) this window but total "
           "QUIC egress across all connections was only {}KB — samples are being dropped inside the session TX path "
           "(congestion drop, stalled link, or a dead connection)",
           track, infeasible_windows_, puts_accepted, bytes_accepted / 1000, sum.udp_tx_bytes / 1000);
    }
    return infeasible_windows_;
  }
  infeasible_windows_ = 0;
  if (datagram_mode && sum.datagram_frames == 0 && !datagram_warning_given_) {
    datagram_warning_given_ = true;
    QLOG(warn, kLog,
         "[{}] datagram-mode chunks are riding reliable QUIC streams (+stream={} this window, +dg=0): the session "
         "link did not negotiate mixed_rel=auto. Video will work but loses drop-on-congestion latency behavior.",
         track, sum.stream_frames);
  }
  return infeasible_windows_;
}

}  // namespace velko::network
