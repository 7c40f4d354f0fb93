#include <velko/network/tcp_stats.hpp>

#include "arith.hpp"

#include <velko/core/spawn_logged.hpp>

#include <qurel/config/numbers.hpp>
#include <qurel/sync/interval.hpp>
#include <qurel/log/log.hpp>

#include <algorithm>

namespace velko::network::tcp_stats {

namespace {

constexpr std::string_view kLog = "velko_network::tcp_stats";

boost::asio::awaitable<void> source_task(SnapshotWatch::Sender snapshots) {
  QLOG(info, kLog, "tcp_stats: synthetic stats source started (poll={}ms, base_rtt={}ms)", POLL_PERIOD.count(), 50);
  qurel::sync::Interval interval(co_await boost::asio::this_coro::executor, POLL_PERIOD, qurel::sync::MissedTick::burst);
  SyntheticSource source(BYTES_SENT.load(std::memory_order_relaxed), std::chrono::steady_clock::now());
  for (;;) {
    co_await interval.tick();
    if (snapshots.receiver_count() == 0) {
      QLOG(info, kLog, "tcp_stats: all receivers dropped, source exiting");
      co_return;
    }
    snapshots.send_if_receivers(source.tick(read_counters(), std::chrono::steady_clock::now()));
  }
}

}  // namespace

SpawnedSource spawn_source(const boost::asio::any_io_executor& executor) {
  auto [sender, receiver] = SnapshotWatch::make(std::nullopt);
  core::SpawnHandle task = core::spawn_logged(executor, source_task(std::move(sender)));
  return {std::move(receiver), std::move(task)};
}

Counters read_counters() {
  constexpr auto relaxed = std::memory_order_relaxed;
  return {.rtt_us = RTT_US.load(relaxed),
          .bytes_sent = BYTES_SENT.load(relaxed),
          .packets_sent = PACKETS_SENT.load(relaxed),
          .packets_lost = PACKETS_LOST.load(relaxed),
          .kernel_tx_queue_bytes = KERNEL_TX_QUEUE_BYTES.load(relaxed),
          .kernel_retransmits = KERNEL_RETRANSMITS.load(relaxed)};
}

TransportSnapshot SyntheticSource::tick(const Counters& c, Instant now) {
  const double dt = std::chrono::duration<double>(elapsed(last_tick_, now)).count();
  last_tick_ = now;
  const std::uint64_t delta = c.bytes_sent > prev_bytes_ ? c.bytes_sent - prev_bytes_ : 0;
  prev_bytes_ = c.bytes_sent;
  const double sample = static_cast<double>(delta) * 8.0 / std::max(dt, 0.001);
  rate_ = rate_ == 0.0 ? sample : 0.7 * rate_ + 0.3 * sample;

  const std::uint64_t q = c.kernel_tx_queue_bytes;
  queue_us_ = q > 32'768 && rate_ > 500'000.0
                  ? std::min<std::uint64_t>(
                        qurel::config::saturating_cast<std::uint64_t>(static_cast<double>(q) * 8'000'000.0 / rate_),
                        500'000)
                  : 0;
  const std::uint64_t rtt_us = saturating_add(c.rtt_us, queue_us_);

  if (now - last_log_ >= std::chrono::seconds(5)) {
    QLOG(info, kLog,
         "[tcp_stats] tx_queue={}B thr={:.1f}Mbps queue_us={} rtt={}us base_rtt={}us retrans={} nack={} bytes_sent={}", q,
         rate_ / 1'000'000.0, queue_us_, rtt_us, c.rtt_us, c.kernel_retransmits, c.packets_lost, c.bytes_sent);
    last_log_ = now;
  }
  return TransportSnapshot{.cwnd_bytes = std::nullopt,
                           .rtt = rtt_from_us(rtt_us),
                           .connection_id = 0,
                           .lost_packets = saturating_add(c.packets_lost, c.kernel_retransmits),
                           .sent_packets = c.packets_sent,
                           .bytes_sent = c.bytes_sent,
                           .congestion_events = 0};
}

}  // namespace velko::network::tcp_stats
