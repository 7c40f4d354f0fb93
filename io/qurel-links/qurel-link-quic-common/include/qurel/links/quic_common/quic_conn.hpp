// QuicConn: a handle on one QUIC connection of the engine, client or server side. Copies share
// the connection; when the last copy goes, the connection is closed (application code 0) and
// lingers for three probe timeouts to answer its peer, then it is freed.
// Nothing written or received is dropped by a close: stream data written before it is sent and
// acknowledged first (for at most three probe timeouts); after the peer's close, stream bytes
// and datagrams received before it are read before any reader is told of the end (until the
// draining period ends).
// Streams carry bytes in order with flow control: a reader's consumption gives the peer new
// credit, a writer's bytes are copied into the stream's send buffer (one copy per write) and
// kept until acknowledged. Datagrams are unreliable and never cut: one send, one frame.
// Thread safety: every member may be called from any thread; one reader and one writer per
// stream at a time, one datagram reader at a time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qurel::links::quic {

namespace detail {
class Connection;
class ConnHandle;
}  // namespace detail

// Why a connection ended.
struct CloseReason {
  enum class Kind : std::uint8_t {
    // close() on this side.
    LocalClose,
    // A CONNECTION_CLOSE from the peer after the handshake.
    PeerClose,
    // Nothing heard from the peer for the idle timeout.
    IdleTimeout,
    // The handshake did not complete: a TLS refusal on either side, no common application
    // protocol, a peer that closed or went silent during it.
    HandshakeFailure,
    // A protocol error of the peer or a failure of this side's QUIC stack.
    Error,
  };
  Kind kind = Kind::Error;
  // Whether `code` is an application error code (else a QUIC transport error code).
  bool application = false;
  std::uint64_t code = 0;
  // The peer's reason phrase as received (PeerClose), or what went wrong.
  std::string reason;

  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// The kind of the error of a datagram read whose datagram was longer than the buffer.
struct DatagramTooLong {
  std::size_t length;
};

// Counters of one connection, cumulative from its start.
struct ConnCounters {
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t packets_written = 0;
  std::uint64_t datagram_frames_tx = 0;
  std::uint64_t datagram_frames_rx = 0;
  // STREAM frames that carried new data (retransmissions not counted).
  std::uint64_t stream_frames_tx = 0;
  // Deliveries of in-order stream data.
  std::uint64_t stream_data_rx = 0;
  // Congestion events: each new start of a recovery period, looked at after every read and
  // every timer expiry.
  std::uint64_t congestion_events = 0;
};

// The path state of a connection, now.
struct PathStats {
  std::uint64_t smoothed_rtt_ns = 0;
  // The controller's window, never above the connection's cap.
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::size_t max_udp_payload = 0;
  // Approximate: packets with data of a stream still open declared lost (counted per stream,
  // so a packet carrying two streams counts twice, and a closed stream's count is gone), plus
  // packets with a DATAGRAM frame declared lost.
  std::uint64_t lost_packets = 0;
};

class QuicConn {
 public:
  // A process-wide number, from 1, unique among the connections of the process.
  std::uint64_t id() const;
  bool is_server() const;
  SocketAddr local_addr() const;
  SocketAddr remote_addr() const;

  // The application protocol agreed by the handshake. Error: "No handshake data" before the
  // handshake completed.
  QResult<std::optional<std::string>> negotiated_alpn() const;
  // The peer's certificate chain as DER, its end entity first; nothing when it sent none.
  std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificates() const;

  // Nothing while the connection is open.
  std::optional<CloseReason> close_reason() const;
  // Closes for this side's users at once (reads, writes and accepts fail with "connection
  // lost"), then sends CONNECTION_CLOSE with the application `code` and `reason` once the
  // written stream data is acknowledged or three probe timeouts passed, then lingers for three
  // probe timeouts. True when this call closed the connection, false when it was over.
  bool close(std::uint64_t code, std::span<const std::uint8_t> reason);

  ConnCounters counters() const;
  PathStats path_stats() const;

  // Streams. `urgency`: streams of higher urgency are sent first, the bidirectional stream
  // of a connection has 0. Errors: "Cannot open uni stream" / "Cannot open bidi stream" when
  // the peer's stream limit is reached; "connection lost: {reason}" when closed.
  QResult<std::int64_t> open_bidi_stream(int urgency = 0);
  QResult<std::int64_t> open_uni_stream(int urgency = 0);
  // The next stream the peer opened, at its first frame. Error: "connection lost: {reason}".
  // Cancellation: completes with an operation_aborted error.
  asio::awaitable<QResult<std::int64_t>> accept_bidi_stream();
  asio::awaitable<QResult<std::int64_t>> accept_uni_stream();
  // At least one byte, or an error: "stream {id} has been closed" after the peer's FIN, "stream
  // {id} was reset by the peer with code {code}", "connection lost: {reason}". Waits for data.
  asio::awaitable<QResult<std::size_t>> stream_read(std::int64_t stream, std::span<std::uint8_t> buffer);
  // Copies what the send window takes (at least 1 byte of a non-empty buffer), waiting only
  // while the window is full. Errors: "stream {id} was stopped by the peer with code {code}",
  // "stream {id} is finished", "connection lost: {reason}".
  asio::awaitable<QResult<std::size_t>> stream_write(std::int64_t stream, std::span<const std::uint8_t> buffer);
  // As stream_write for the concatenation of `buffers`, without waiting: what the send window
  // takes now, 0 when it is full. Same errors.
  QResult<std::size_t> stream_try_write(std::int64_t stream, std::span<const std::span<const std::uint8_t>> buffers);
  // Sends FIN after the bytes written so far.
  QResult<void> stream_finish(std::int64_t stream);
  // Stops reading a stream (STOP_SENDING) and drops what it holds.
  void stream_stop(std::int64_t stream, std::uint64_t code);

  // Datagrams. Largest payload a send may carry now (0 when the peer takes none).
  std::size_t max_datagram_size() const;
  // Free room in the datagram send queue, in bytes.
  std::size_t datagram_send_space() const;
  // Queues one datagram (the oldest queued go first when the queue is full). Errors:
  // "datagrams not supported by peer", "datagram too large", "connection lost: {reason}".
  QResult<void> send_datagram(std::span<const std::uint8_t> datagram);
  // The next received datagram, copied into `buffer`. Errors: "connection lost: {reason}";
  // "datagram of {} bytes does not fit a buffer of {} bytes", of kind DatagramTooLong (the
  // datagram is dropped).
  asio::awaitable<QResult<std::size_t>> read_datagram(std::span<std::uint8_t> buffer);

  explicit QuicConn(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
  detail::Connection& engine() const;

 private:
  std::shared_ptr<detail::ConnHandle> handle_;
};

// The agreed application protocol of `conn` (see QuicConn::negotiated_alpn).
inline QResult<std::optional<std::string>> get_negotiated_alpn(const QuicConn& conn) { return conn.negotiated_alpn(); }

// The common name of the peer's end-entity certificate: a UTF8String, PrintableString,
// IA5String or NumericString holding UTF-8; nothing otherwise or without a certificate.
std::optional<std::string> get_cert_common_name(const QuicConn& conn);

// The earliest notAfter over the peer's chain; nothing when it sent none. Error: the parse
// error of a certificate that is not DER X.509.
QResult<std::optional<std::chrono::system_clock::time_point>> get_cert_chain_expiration(const QuicConn& conn);

}  // namespace qurel::links::quic

// "closed locally with code 0", "closed by the peer with application code 7: bye", "idle
// timeout", "handshake failed: ...", "connection error: ...".
template <>
struct fmt::formatter<qurel::links::quic::CloseReason> : fmt::formatter<std::string_view> {
  auto format(const qurel::links::quic::CloseReason& reason, fmt::format_context& ctx) const
      -> fmt::format_context::iterator;
};
