#include <qurel/links/quic_common/quic_connection.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/raw_mutex.hpp>

namespace qurel::links::quic {

namespace {

constexpr auto kReportInterval = std::chrono::seconds(2);

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

std::uint64_t get(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

QuicConnection QuicConnection::create(QuicConn conn, std::function<Clock::time_point()> now) {
  return QuicConnection(std::make_shared<Shared>(std::move(conn), std::move(now)));
}

QResult<void> QuicConnection::send_datagram(std::span<const std::uint8_t> datagram) {
  QuicDatagramAudit& audit = shared_->audit;
  // The datagram is still handed over: the oldest queued ones make room.
  if (shared_->conn.datagram_send_space() < datagram.size()) add(audit.tx_space_pressure, 1);
  QResult<void> sent = shared_->conn.send_datagram(datagram);
  if (sent) {
    add(audit.tx_accepted, 1);
    add(audit.tx_bytes, datagram.size());
  } else {
    add(audit.tx_errors, 1);
  }
  maybe_report_datagram_audit();
  return sent;
}

asio::awaitable<QResult<std::size_t>> QuicConnection::read_datagram(std::span<std::uint8_t> buffer) {
  // A copy keeps the shared state while suspended.
  const std::shared_ptr<Shared> shared = shared_;
  QResult<std::size_t> read = co_await shared->conn.read_datagram(buffer);
  if (read) {
    add(shared->audit.rx_delivered, 1);
    add(shared->audit.rx_bytes, *read);
  } else {
    add(shared->audit.rx_errors, 1);
  }
  QuicConnection(shared).maybe_report_datagram_audit();
  co_return read;
}

bool QuicConnection::close() {
  if (shared_->closed.exchange(true, std::memory_order_acq_rel)) return false;
  report_datagram_audit();
  static constexpr std::uint8_t kReason[] = {0};
  shared_->conn.close(0, kReason);
  return true;
}

void QuicConnection::maybe_report_datagram_audit() {
  QuicDatagramAudit& audit = shared_->audit;
  if (!audit.report_lock.try_lock()) return;
  sync::MutexLock lock(audit.report_lock, std::adopt_lock);
  const Clock::time_point now = shared_->now();
  if (now - audit.last_report < kReportInterval) return;
  audit.last_report = now;
  report_datagram_audit();
}

void QuicConnection::report_datagram_audit() const {
  const QuicDatagramAudit& audit = shared_->audit;
  const QuicConn& conn = shared_->conn;
  const ConnCounters counters = conn.counters();
  const std::uint64_t tx_accepted = get(audit.tx_accepted);
  const std::uint64_t rx_delivered = get(audit.rx_delivered);
  QLOG(info, "qurel::links::quic",
       "[quic-dgram-audit] conn={} tx_accepted={} tx_bytes={} tx_frame={} tx_pending_or_dropped={} "
       "tx_space_pressure={} tx_errors={} rx_frame={} rx_delivered={} rx_pending_or_dropped={} rx_bytes={} "
       "rx_errors={} send_space={} udp_tx={} udp_rx={}",
       conn.id(), tx_accepted, get(audit.tx_bytes), counters.datagram_frames_tx,
       minus_or_zero(tx_accepted, counters.datagram_frames_tx), get(audit.tx_space_pressure), get(audit.tx_errors),
       counters.datagram_frames_rx, rx_delivered, minus_or_zero(counters.datagram_frames_rx, rx_delivered),
       get(audit.rx_bytes), get(audit.rx_errors), conn.datagram_send_space(), counters.udp_tx_datagrams,
       counters.udp_rx_datagrams);
}

}  // namespace qurel::links::quic
