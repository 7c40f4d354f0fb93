// QuicConnection: the connection as the QUIC-based links hold it. It closes the connection
// once (application code 0, a one-byte reason of value 0), carries datagrams, and keeps a
// datagram audit: what the link handed to QUIC and got from it, set every 2 seconds or more
// against the connection's own DATAGRAM frame and UDP counters in one log line, so that
// datagrams lost between the link and QUIC show as "pending or dropped".
// Copies share everything. Thread safety: every member may be called from any thread; sends
// and reads update their counters with single atomic additions and take no lock.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/quic_common/quic_conn.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace qurel::links::quic {

struct QuicDatagramAudit {
  using Clock = std::chrono::steady_clock;

  explicit QuicDatagramAudit(Clock::time_point created) : last_report(created) {}

  // Taken without waiting, so a busy lock skips the periodic report.
  sync::RawMutex report_lock;
  Clock::time_point last_report QUREL_GUARDED_BY(report_lock);
  // Datagrams the connection accepted, and their bytes.
  std::atomic<std::uint64_t> tx_accepted{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  // Sends that found less free send-queue space than their length.
  std::atomic<std::uint64_t> tx_space_pressure{0};
  std::atomic<std::uint64_t> tx_errors{0};
  // Datagrams handed to the reader, and their bytes.
  std::atomic<std::uint64_t> rx_delivered{0};
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> rx_errors{0};
};

class QuicConnection {
 public:
  using Clock = QuicDatagramAudit::Clock;

  // Open, counters at zero, last report now. `now` is the clock of the audit's reports.
  static QuicConnection create(QuicConn conn, std::function<Clock::time_point()> now = Clock::now);

  const QuicConn& connection() const { return shared_->conn; }
  const QuicDatagramAudit& audit() const { return shared_->audit; }

  // Queues one datagram. Errors, counted in tx_errors: "datagrams not supported by peer",
  // "datagram too large", "connection lost: {reason}".
  QResult<void> send_datagram(std::span<const std::uint8_t> datagram);
  // The next datagram, copied into `buffer`; its length. Errors, counted in rx_errors: those
  // of QuicConn::read_datagram.
  asio::awaitable<QResult<std::size_t>> read_datagram(std::span<std::uint8_t> buffer);

  // True when this call closed the connection (after writing the audit once more); false
  // when it had been closed before, and then nothing is written or sent.
  bool close();

  // Writes the audit when 2 seconds or more passed since the last report.
  void maybe_report_datagram_audit();
  // "[quic-dgram-audit] conn={} tx_accepted={} tx_bytes={} tx_frame={}
  // tx_pending_or_dropped={} tx_space_pressure={} tx_errors={} rx_frame={} rx_delivered={}
  // rx_pending_or_dropped={} rx_bytes={} rx_errors={} send_space={} udp_tx={} udp_rx={}" at info.
  void report_datagram_audit() const;

 private:
  struct Shared {
    Shared(QuicConn c, std::function<Clock::time_point()> n) : conn(std::move(c)), now(std::move(n)), audit(now()) {}
    QuicConn conn;
    std::function<Clock::time_point()> now;
    std::atomic<bool> closed{false};
    QuicDatagramAudit audit;
  };
  explicit QuicConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace qurel::links::quic
