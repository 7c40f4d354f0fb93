// QuicStreams: the streams over which a reliable QUIC-based link moves its batches, one per
// priority slot. Every connection has the bidirectional stream of slot 0; with multistream
// agreed ("qurel-ms", "qurel-ms-mr") each side also opens seven unidirectional streams, the
// k-th for slot k, sent in strict slot order (slot k has urgency -k, the bidirectional stream
// 0). The peer's unidirectional streams reach their receive slots, (id >> 2) + 1, through a
// pending map filled by RecvStream::acceptor_task on the acc pool.
// Writes copy the bytes into the stream's send buffer, kept until acknowledged: one copy
// per write.
// Priorities: 0 to 7 select that slot, 255 slot 0; anything else is a caller's bug and stops
// the process.
// Thread safety: no lock guards the slots: one reader and one writer per slot at a time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/quic_common/quic_conn.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace qurel::task {
class TaskController;
}

namespace qurel::links::quic {

namespace detail {
// The one-shot channel that delivers the peer's stream of one slot.
struct StreamSlot;
}  // namespace detail

// The sending ends of the pending slots, by slot number (1 to 7). Dropping one closes its
// slot's channel.
class PendingSender {
 public:
  explicit PendingSender(std::shared_ptr<detail::StreamSlot> slot) : slot_(std::move(slot)) {}
  PendingSender(PendingSender&&) noexcept = default;
  PendingSender& operator=(PendingSender&&) noexcept = default;
  ~PendingSender();
  // False when the receiving side is gone.
  bool deliver(std::int64_t stream);

 private:
  std::shared_ptr<detail::StreamSlot> slot_;
};
using PendingMap = std::map<std::uint8_t, PendingSender>;

// One receive slot: empty, a stream (Ready), or the receiving end of its channel (Pending).
class RecvStream {
 public:
  RecvStream() = default;
  static RecvStream ready(std::int64_t stream);
  static RecvStream pending(std::shared_ptr<detail::StreamSlot> slot);

  bool is_empty() const { return !stream_ && !slot_; }

  // Delivers the peer's unidirectional streams of `conn` into `pending` until every slot got
  // one. A stream whose slot is above 7 or already delivered, or whose reader is gone, is
  // stopped. Holds the connection without keeping it open. Error: the connection error.
  static asio::awaitable<QResult<void>> acceptor_task(std::shared_ptr<detail::Connection> conn, PendingMap pending);

 private:
  friend class QuicStreams;
  std::optional<std::int64_t> stream_;
  std::shared_ptr<detail::StreamSlot> slot_;
};

struct UniStreams {
  std::array<std::int64_t, 7> streams;

  // Opens the seven unidirectional streams when the agreed protocol has multistream, nothing
  // otherwise. Errors: "No handshake data"; "Cannot open uni stream" (the peer allows fewer);
  // "connection lost: {}"; an agreed name outside the five offered.
  static QResult<std::optional<UniStreams>> try_open(QuicConn& conn);
};

class QuicStreams {
 public:
  // Client side: opens the bidirectional stream. Errors: "Can not open QUIC bi-directional
  // channel: {}"; those of create.
  static asio::awaitable<QResult<QuicStreams>> open(QuicConn conn);
  // Listening side: the peer's bidirectional stream, at its first frame. Errors: "Can not
  // accept QUIC bi-directional channel: {}"; those of create.
  static asio::awaitable<QResult<QuicStreams>> accept(QuicConn conn);
  // The slots over `bidi`, with the unidirectional streams when multistream was agreed (and
  // the acceptor task started). Errors: those of UniStreams::try_open.
  static QResult<QuicStreams> create(QuicConn conn, std::int64_t bidi);

  QuicStreams(QuicStreams&&) noexcept;
  QuicStreams& operator=(QuicStreams&&) noexcept;
  ~QuicStreams();

  bool multistream() const { return multistream_; }
  const QuicConn& connection() const { return conn_; }

  // The send stream of the slot.
  std::int64_t write_stream(std::uint8_t priority) const;
  // The receive stream of the slot, waiting for a pending one. Error: "Connection closed"
  // when the peer's stream never came, now and on every later call.
  asio::awaitable<QResult<std::int64_t>> read_stream(std::uint8_t priority);

  // 1 to buffer.size() bytes. Errors: read_stream's; "stream {id} has been closed" after the
  // peer's FIN; the connection's.
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority);
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority);
  // The bytes taken, which may be fewer than the buffer's.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority);
  // An empty buffer touches nothing.
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority);
  // What the send window takes of `buffers` now, without waiting (0 when it is full).
  QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers, std::uint8_t priority);

 private:
  QuicStreams(QuicConn conn, bool multistream);

  QuicConn conn_;
  bool multistream_;
  std::array<std::optional<std::int64_t>, 8> send_;
  std::array<RecvStream, 8> recv_;
  std::unique_ptr<task::TaskController> tasks_;
};

}  // namespace qurel::links::quic
