#include <qurel/links/quic_common/quic_params.hpp>
#include <qurel/links/quic_common/quic_streams.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/task_controller.hpp>

#include "engine/engine.hpp"
#include "log_target.hpp"

namespace qurel::links::quic {

namespace detail {

struct StreamSlot {
  sync::RawMutex mutex;
  std::optional<std::int64_t> stream QUREL_GUARDED_BY(mutex);
  bool closed QUREL_GUARDED_BY(mutex) = false;
  bool receiver_gone QUREL_GUARDED_BY(mutex) = false;
  sync::WaitQueue waiters;
};

}  // namespace detail

namespace {

// What a stream that nobody will read is stopped with.
constexpr std::uint64_t kUnwantedStream = 0;

std::size_t slot_of(std::uint8_t priority) {
  if (priority == 255) return 0;
  QUREL_ASSERT(priority <= 7, fmt::format("priority {} selects no stream slot: only 0 to 7 and 255 do", priority));
  return priority;
}

// The receiving end of a slot's channel; gone with the last RecvStream that holds it.
struct SlotReceiver {
  explicit SlotReceiver(std::shared_ptr<detail::StreamSlot> s) : slot(std::move(s)) {}
  SlotReceiver(const SlotReceiver&) = delete;
  SlotReceiver& operator=(const SlotReceiver&) = delete;
  std::shared_ptr<detail::StreamSlot> slot;
  ~SlotReceiver() {
    sync::MutexLock lock(slot->mutex);
    slot->receiver_gone = true;
  }
};

}  // namespace

PendingSender::~PendingSender() {
  if (!slot_) return;
  sync::MutexLock lock(slot_->mutex);
  slot_->closed = true;
  slot_->waiters.wake_all();
}

bool PendingSender::deliver(std::int64_t stream) {
  sync::MutexLock lock(slot_->mutex);
  if (slot_->receiver_gone) return false;
  slot_->stream = stream;
  slot_->waiters.wake_all();
  return true;
}

RecvStream RecvStream::ready(std::int64_t stream) {
  RecvStream out;
  out.stream_ = stream;
  return out;
}

RecvStream RecvStream::pending(std::shared_ptr<detail::StreamSlot> slot) {
  RecvStream out;
  // The receiver marks the slot when the last holder goes, so that a late stream is stopped.
  auto receiver = std::make_shared<SlotReceiver>(std::move(slot));
  out.slot_ = std::shared_ptr<detail::StreamSlot>(receiver, receiver->slot.get());
  return out;
}

asio::awaitable<QResult<void>> RecvStream::acceptor_task(std::shared_ptr<detail::Connection> conn,
                                                         PendingMap pending) {
  while (!pending.empty()) {
    QResult<std::int64_t> stream = co_await conn->accept_stream(false);
    if (!stream) {
      QLOG(debug, detail::kQuicLog, "connection {} delivers no more streams: {}", conn->id(), stream.error());
      co_return std::unexpected(stream.error());
    }
    const std::int64_t slot = (*stream >> 2) + 1;
    const auto it = slot <= 7 ? pending.find(static_cast<std::uint8_t>(slot)) : pending.end();
    if (it == pending.end()) {
      QLOG(debug, detail::kQuicLog, "stream {} of connection {} names no pending slot", *stream, conn->id());
      conn->stream_stop(*stream, kUnwantedStream);
      continue;
    }
    if (!it->second.deliver(*stream)) conn->stream_stop(*stream, kUnwantedStream);
    pending.erase(it);
  }
  co_return QResult<void>();
}

QResult<std::optional<UniStreams>> UniStreams::try_open(QuicConn& conn) {
  const std::optional<std::string> alpn = QTRY(conn.negotiated_alpn());
  QUREL_ASSERT(alpn.has_value(), "Qurel ALPN should have been negotiated");
  const std::optional<AlpnModes> modes = modes_from_alpn(*alpn);
  if (!modes) return std::unexpected(QERR("internal error: unexpected application protocol {}", *alpn));
  if (!modes->multistream) return std::optional<UniStreams>();
  UniStreams out;
  for (int k = 1; k <= 7; ++k) out.streams[k - 1] = QTRY(conn.open_uni_stream(-k));
  return std::optional<UniStreams>(out);
}

QuicStreams::QuicStreams(QuicConn conn, bool multistream) : conn_(std::move(conn)), multistream_(multistream) {}
QuicStreams::QuicStreams(QuicStreams&&) noexcept = default;
QuicStreams& QuicStreams::operator=(QuicStreams&&) noexcept = default;
QuicStreams::~QuicStreams() = default;

asio::awaitable<QResult<QuicStreams>> QuicStreams::open(QuicConn conn) {
  QResult<std::int64_t> bidi = conn.open_bidi_stream(0);
  if (!bidi) co_return std::unexpected(QERR("Can not open QUIC bi-directional channel: {}", bidi.error().message()));
  co_return create(std::move(conn), *bidi);
}

asio::awaitable<QResult<QuicStreams>> QuicStreams::accept(QuicConn conn) {
  QResult<std::int64_t> bidi = co_await conn.accept_bidi_stream();
  if (!bidi) {
    co_return std::unexpected(QERR("Can not accept QUIC bi-directional channel: {}", bidi.error().message()));
  }
  co_return create(std::move(conn), *bidi);
}

QResult<QuicStreams> QuicStreams::create(QuicConn conn, std::int64_t bidi) {
  const std::optional<UniStreams> uni = QTRY(UniStreams::try_open(conn));
  QuicStreams out(std::move(conn), uni.has_value());
  out.send_[0] = bidi;
  out.recv_[0] = RecvStream::ready(bidi);
  if (!uni) return out;
  PendingMap pending;
  for (std::uint8_t k = 1; k <= 7; ++k) {
    out.send_[k] = uni->streams[k - 1];
    auto slot = std::make_shared<detail::StreamSlot>();
    pending.emplace(k, PendingSender(slot));
    out.recv_[k] = RecvStream::pending(std::move(slot));
  }
  out.tasks_ = std::make_unique<task::TaskController>();
  out.tasks_->spawn_with_rt(runtime::QRuntime::Acc, RecvStream::acceptor_task(
                                                        out.conn_.engine().shared_from_this(), std::move(pending)));
  return out;
}

std::int64_t QuicStreams::write_stream(std::uint8_t priority) const {
  const std::optional<std::int64_t>& stream = send_[slot_of(priority)];
  QUREL_ASSERT(stream.has_value(), "multistream should have been started");
  return *stream;
}

asio::awaitable<QResult<std::int64_t>> QuicStreams::read_stream(std::uint8_t priority) {
  RecvStream& slot = recv_[slot_of(priority)];
  QUREL_ASSERT(!slot.is_empty(), "multistream should have been started");
  if (slot.stream_) co_return *slot.stream_;
  detail::StreamSlot& channel = *slot.slot_;
  const auto ec = co_await channel.waiters.async_wait(channel.mutex, slot.slot_, [&]() QUREL_REQUIRES(channel.mutex) {
    return channel.stream.has_value() || channel.closed;
  });
  std::optional<std::int64_t> delivered;
  {
    sync::MutexLock lock(channel.mutex);
    delivered = channel.stream;
  }
  if (delivered) {
    slot = RecvStream::ready(*delivered);
    co_return *delivered;
  }
  if (ec) co_return std::unexpected(QError(ec.message()));
  co_return std::unexpected(QError("Connection closed"));
}

asio::awaitable<QResult<std::size_t>> QuicStreams::read(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  QResult<std::int64_t> stream = co_await read_stream(priority);
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await conn_.stream_read(*stream, buffer);
}

asio::awaitable<QResult<void>> QuicStreams::read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    QResult<std::size_t> n = co_await read(buffer.subspan(done), priority);
    if (!n) co_return std::unexpected(n.error());
    done += *n;
  }
  co_return QResult<void>();
}

asio::awaitable<QResult<std::size_t>> QuicStreams::write(std::span<const std::uint8_t> buffer,
                                                         std::uint8_t priority) {
  co_return co_await conn_.stream_write(write_stream(priority), buffer);
}

QResult<std::size_t> QuicStreams::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                     std::uint8_t priority) {
  return conn_.stream_try_write(write_stream(priority), buffers);
}

asio::awaitable<QResult<void>> QuicStreams::write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) {
  while (!buffer.empty()) {
    QResult<std::size_t> n = co_await write(buffer, priority);
    if (!n) co_return std::unexpected(n.error());
    buffer = buffer.subspan(*n);
  }
  co_return QResult<void>();
}

}  // namespace qurel::links::quic
