#include <qurel/result/assert.hpp>

#include <algorithm>
#include <cstring>

#include "engine/engine.hpp"

namespace qurel::links::quic::detail {

namespace {

constexpr std::size_t kSpareBuffers = 256;

std::size_t varint_len(std::uint64_t n) {
  if (n < 64) return 1;
  if (n < 16384) return 2;
  if (n < 1073741824) return 4;
  return 8;
}

bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }

}  // namespace

StreamState* Connection::stream_locked(std::int64_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

StreamState& Connection::add_stream_locked(std::int64_t id, int urgency) {
  auto stream = std::make_unique<StreamState>();
  stream->id = id;
  stream->urgency = urgency;
  StreamState& out = *stream;
  streams_.emplace(id, std::move(stream));
  send_order_.push_back(&out);
  std::stable_sort(send_order_.begin(), send_order_.end(), [](const StreamState* a, const StreamState* b) {
    return a->urgency != b->urgency ? a->urgency > b->urgency : a->id < b->id;
  });
  return out;
}

void Connection::release_tx_locked(StreamState& stream, std::uint64_t offset) {
  const std::uint64_t before = stream.tx.size();
  stream.tx.release_until(offset, chunks_);
  stream.sent = std::max(stream.sent, stream.tx.begin());
  tx_buffered_ -= before - stream.tx.size();
  send_waiters_.wake_all();
}

QResult<std::int64_t> Connection::open_stream(bool bidi, int urgency) {
  Lock lock(mutex_);
  if (!active_locked()) return std::unexpected(lost_locked());
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    return std::unexpected(QError(bidi ? "Cannot open bidi stream" : "Cannot open uni stream"));
  }
  if (rv != 0) return std::unexpected(QError(ngtcp2_strerror(rv)));
  add_stream_locked(id, urgency);
  return id;
}

bool Connection::unread_after_peer_close_locked(const StreamState* except) const {
  if (state_ != State::Draining) return false;
  if (!dgram_rx_.empty()) return true;
  return std::any_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
    const StreamState& stream = *entry.second;
    return &stream != except && !stream.read_stopped && (stream.rx.size() > 0 || stream.lent_filled > 0);
  });
}

void Connection::taken_locked(std::size_t left) {
  // The last bytes received before the peer's close were read: who waited on them learns of
  // the end now.
  if (left == 0 && state_ == State::Draining) wake_all_locked();
}

asio::awaitable<QResult<std::int64_t>> Connection::accept_stream(bool bidi) {
  std::deque<std::int64_t>& incoming = bidi ? incoming_bidi_ : incoming_uni_;
  // A stream that is still to be read would be dropped with the link if the end came first.
  const auto ended = [&]() QUREL_REQUIRES(mutex_) {
    return !active_locked() && !unread_after_peer_close_locked(nullptr);
  };
  const auto ec = co_await stream_accept_waiters_.async_wait(
      mutex_, shared_from_this(), [&]() QUREL_REQUIRES(mutex_) { return !incoming.empty() || ended(); });
  Lock lock(mutex_);
  if (!incoming.empty()) {
    const std::int64_t id = incoming.front();
    incoming.pop_front();
    co_return id;
  }
  if (ended()) co_return std::unexpected(lost_locked());
  co_return std::unexpected(QError(ec.message()));
}

int Connection::on_stream_open(std::int64_t id) {
  if (stream_locked(id) == nullptr) add_stream_locked(id, 0);
  (is_bidi(id) ? incoming_bidi_ : incoming_uni_).push_back(id);
  stream_accept_waiters_.wake_all();
  return 0;
}

int Connection::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  StreamState* stream = stream_locked(id);
  if (stream == nullptr) return 0;  // a stream this side no longer reads
  counters_.stream_data_rx.fetch_add(1, std::memory_order_relaxed);
  if (stream->read_stopped) {
    // Nobody reads it: let the bytes flow past.
    credit_read_locked(id, len);
    return 0;
  }
  std::span<const std::uint8_t> bytes(data, len);
  // A frame that only carries the FIN has no data (and may have no pointer): nothing to copy.
  if (!bytes.empty() && stream->lent_filled < stream->lent.size()) {
    const std::size_t n = std::min(bytes.size(), stream->lent.size() - stream->lent_filled);
    std::memcpy(stream->lent.data() + stream->lent_filled, bytes.data(), n);
    stream->lent_filled += n;
    bytes = bytes.subspan(n);
  }
  stream->rx.append(bytes, chunks_);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) stream->fin_received = true;
  if (in_burst_) {
    stream->wake_pending = true;
    wakes_pending_ = true;
  } else {
    stream->readers.wake_all();
  }
  return 0;
}

void Connection::wake_pending_readers_locked() {
  if (!wakes_pending_) return;
  wakes_pending_ = false;
  for (auto& [id, stream] : streams_) {
    if (!stream->wake_pending) continue;
    stream->wake_pending = false;
    stream->readers.wake_all();
  }
}

int Connection::on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  if (StreamState* stream = stream_locked(id)) release_tx_locked(*stream, offset + len);
  return 0;
}

int Connection::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  StreamState* stream = stream_locked(id);
  if (stream == nullptr) return 0;
  stream->closed = true;
  // A write side ended before its end was acknowledged was stopped by the peer.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 && stream->tx.begin() < stream->tx.end()) {
    stream->stop_code = code;
  }
  release_tx_locked(*stream, stream->tx.end());
  stream->readers.wake_all();
  return 0;
}

int Connection::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (StreamState* stream = stream_locked(id)) {
    stream->reset_code = code;
    stream->readers.wake_all();
  }
  return 0;
}

void Connection::credit_read_locked(std::int64_t id, std::uint64_t n) {
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void Connection::take_back_lent(std::int64_t id, const std::uint8_t* buffer) {
  Lock lock(mutex_);
  StreamState* stream = stream_locked(id);
  if (stream == nullptr || stream->lent.data() != buffer) return;
  const std::size_t dropped = stream->lent_filled;
  stream->lent = {};
  stream->lent_filled = 0;
  // Nobody will read these bytes: their credit goes back with the next packet.
  if (dropped > 0 && state_ == State::Active && !stream->closed) credit_read_locked(id, dropped);
}

asio::awaitable<QResult<std::size_t>> Connection::stream_read(std::int64_t id, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  // The buffer lent below is taken back however the read ends, also when the coroutine is
  // destroyed while it waits.
  struct LentGuard {
    Connection& conn;
    std::int64_t id;
    const std::uint8_t* buffer;
    // Set while the buffer may be lent.
    bool lent = false;
    ~LentGuard() {
      if (lent) conn.take_back_lent(id, buffer);
    }
  };
  LentGuard guard{*this, id, buffer.data()};
  const auto mine = [&](const StreamState& stream) { return guard.lent && stream.lent.data() == buffer.data(); };
  for (;;) {
    StreamState* stream = nullptr;
    {
      Locked lock(*this);
      stream = stream_locked(id);
      if (stream == nullptr) co_return std::unexpected(QERR("stream {} is not open", id));
      std::size_t n = 0;
      if (mine(*stream)) {
        // Bytes received straight into the buffer; the queue holds only what came after it was full.
        n = stream->lent_filled;
        stream->lent = {};
        stream->lent_filled = 0;
      }
      guard.lent = false;
      if (n == 0 && stream->rx.size() > 0) n = stream->rx.take(buffer, chunks_);
      if (n > 0) {
        // Credit goes back only for what the reader consumed.
        if (state_ == State::Active && !stream->closed) {
          credit_read_locked(id, n);
          flush_locked(now_locked());
        }
        taken_locked(stream->rx.size());
        co_return n;
      }
      if (stream->reset_code) {
        co_return std::unexpected(QERR("stream {} was reset by the peer with code {}", id, *stream->reset_code));
      }
      if (stream->fin_received) co_return std::unexpected(QERR("stream {} has been closed", id));
      if (!active_locked() && !unread_after_peer_close_locked(stream)) co_return std::unexpected(lost_locked());
      // Lent only while nothing is queued and no other reader lends.
      if (stream->lent.empty() && !stream->read_stopped) {
        stream->lent = buffer;
        guard.lent = true;
      }
    }
    const auto ec = co_await stream->readers.async_wait(mutex_, shared_from_this(), [&]() QUREL_REQUIRES(mutex_) {
      return stream->rx.size() > 0 || (mine(*stream) && stream->lent_filled > 0) || stream->fin_received ||
             stream->reset_code || (!active_locked() && !unread_after_peer_close_locked(stream));
    });
    if (ec) {
      {
        Lock lock(mutex_);
        if (mine(*stream)) {
          // A cancelled read returns nothing and drops nothing: what its buffer took goes back
          // in front of the queue, for the next read.
          if (stream->lent_filled > 0) {
            stream->rx.prepend(std::span(stream->lent.data(), stream->lent_filled), chunks_);
          }
          stream->lent = {};
          stream->lent_filled = 0;
        }
        guard.lent = false;
      }
      co_return std::unexpected(QError(ec.message()));
    }
  }
}

QResult<StreamState*> Connection::writable_stream_locked(std::int64_t id) {
  StreamState* stream = stream_locked(id);
  if (stream == nullptr) return std::unexpected(QERR("stream {} is not open", id));
  if (!active_locked()) return std::unexpected(lost_locked());
  if (stream->stop_code) {
    return std::unexpected(QERR("stream {} was stopped by the peer with code {}", id, *stream->stop_code));
  }
  if (stream->fin_requested) return std::unexpected(QERR("stream {} is finished", id));
  if (stream->closed) return std::unexpected(QERR("stream {} has been closed", id));
  return stream;
}

QResult<std::size_t> Connection::stream_try_write(std::int64_t id,
                                                  std::span<const std::span<const std::uint8_t>> buffers) {
  Locked lock(*this);
  StreamState* stream = QTRY(writable_stream_locked(id));
  std::size_t taken = 0;
  for (std::span<const std::uint8_t> buffer : buffers) {
    if (tx_buffered_ >= settings_.send_window) break;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), settings_.send_window - tx_buffered_));
    stream->tx.append(buffer.first(n), chunks_);
    tx_buffered_ += n;
    taken += n;
    if (n < buffer.size()) break;
  }
  // One flush for the lot: the packets leave as the lock is released, on this thread.
  if (taken > 0) flush_locked(now_locked());
  return taken;
}

asio::awaitable<QResult<std::size_t>> Connection::stream_write(std::int64_t id,
                                                               std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  for (;;) {
    StreamState* stream = nullptr;
    {
      Locked lock(*this);
      QResult<StreamState*> writable = writable_stream_locked(id);
      if (!writable) co_return std::unexpected(writable.error());
      stream = *writable;
      if (tx_buffered_ < settings_.send_window) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), settings_.send_window - tx_buffered_));
        stream->tx.append(buffer.first(n), chunks_);
        tx_buffered_ += n;
        flush_locked(now_locked());
        co_return n;
      }
    }
    const auto ec = co_await send_waiters_.async_wait(mutex_, shared_from_this(), [&]() QUREL_REQUIRES(mutex_) {
      return tx_buffered_ < settings_.send_window || !active_locked() || stream->stop_code || stream->closed;
    });
    if (ec) co_return std::unexpected(QError(ec.message()));
  }
}

QResult<void> Connection::stream_finish(std::int64_t id) {
  Locked lock(*this);
  StreamState* stream = stream_locked(id);
  if (stream == nullptr) return std::unexpected(QERR("stream {} is not open", id));
  if (!active_locked()) return std::unexpected(lost_locked());
  stream->fin_requested = true;
  flush_locked(now_locked());
  return {};
}

void Connection::stream_stop(std::int64_t id, std::uint64_t code) {
  Locked lock(*this);
  StreamState* stream = stream_locked(id);
  if (stream == nullptr || stream->read_stopped) return;
  stream->read_stopped = true;
  // What it holds was counted against the peer's window: give that back too.
  const std::uint64_t held = stream->rx.size() + stream->lent_filled;
  stream->rx.clear(chunks_);
  stream->lent_filled = 0;
  taken_locked(0);
  if (state_ == State::Active && !stream->closed) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
    credit_read_locked(id, held);
    flush_locked(now_locked());
  }
}

std::size_t Connection::max_datagram_size_locked() const {
  if (state_ != State::Active) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  // A short header with the longest packet number, and the AEAD tag.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16;
  const std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  if (payload <= overhead) return 0;
  const std::uint64_t room = std::min<std::uint64_t>(remote->max_datagram_frame_size, payload - overhead);
  // The frame: type, length, data.
  const std::uint64_t frame_overhead = 1 + varint_len(room);
  return room > frame_overhead ? static_cast<std::size_t>(room - frame_overhead) : 0;
}

std::size_t Connection::max_datagram_size() const {
  Lock lock(mutex_);
  return max_datagram_size_locked();
}

std::size_t Connection::datagram_send_space() const {
  Lock lock(mutex_);
  return settings_.datagram_send_buffer - std::min(dgram_tx_bytes_, settings_.datagram_send_buffer);
}

std::vector<std::uint8_t> Connection::take_buffer_locked() {
  if (spare_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void Connection::recycle_locked(std::vector<std::uint8_t> buffer) {
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

QResult<void> Connection::send_datagram(std::span<const std::uint8_t> datagram) {
  Locked lock(*this);
  if (!active_locked()) return std::unexpected(lost_locked());
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) {
    return std::unexpected(QError("datagrams not supported by peer"));
  }
  // ngtcp2 would keep a datagram that can never fit in the queue for ever.
  if (datagram.size() > max_datagram_size_locked()) return std::unexpected(QError("datagram too large"));
  std::vector<std::uint8_t> entry = take_buffer_locked();
  entry.assign(datagram.begin(), datagram.end());
  dgram_tx_bytes_ += entry.size();
  dgram_tx_.push_back(std::move(entry));
  // The oldest go first when the queue overflows.
  while (dgram_tx_bytes_ > settings_.datagram_send_buffer && dgram_tx_.size() > 1) {
    dgram_tx_bytes_ -= dgram_tx_.front().size();
    recycle_locked(std::move(dgram_tx_.front()));
    dgram_tx_.pop_front();
  }
  flush_locked(now_locked());
  return {};
}

int Connection::on_recv_datagram(const std::uint8_t* data, std::size_t len) {
  counters_.datagram_frames_rx.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::uint8_t> entry = take_buffer_locked();
  entry.assign(data, data + len);
  dgram_rx_bytes_ += len;
  dgram_rx_.push_back(std::move(entry));
  while (dgram_rx_bytes_ > settings_.datagram_receive_buffer && dgram_rx_.size() > 1) {
    dgram_rx_bytes_ -= dgram_rx_.front().size();
    recycle_locked(std::move(dgram_rx_.front()));
    dgram_rx_.pop_front();
  }
  dgram_waiters_.wake_one();
  return 0;
}

asio::awaitable<QResult<std::size_t>> Connection::read_datagram(std::span<std::uint8_t> buffer) {
  const auto ended = [this]() QUREL_REQUIRES(mutex_) {
    return !active_locked() && !unread_after_peer_close_locked(nullptr);
  };
  const auto ec = co_await dgram_waiters_.async_wait(
      mutex_, shared_from_this(), [&]() QUREL_REQUIRES(mutex_) { return !dgram_rx_.empty() || ended(); });
  Lock lock(mutex_);
  if (dgram_rx_.empty()) {
    if (ended()) co_return std::unexpected(lost_locked());
    co_return std::unexpected(QError(ec ? ec.message() : std::string("no datagram")));
  }
  std::vector<std::uint8_t> entry = std::move(dgram_rx_.front());
  dgram_rx_.pop_front();
  dgram_rx_bytes_ -= entry.size();
  taken_locked(dgram_rx_.size());
  const std::size_t size = entry.size();
  const bool fits = size <= buffer.size();
  if (fits) std::copy(entry.begin(), entry.end(), buffer.begin());
  recycle_locked(std::move(entry));
  if (!fits) {
    co_return std::unexpected(QError::of(
        DatagramTooLong{size}, fmt::format("datagram of {} bytes does not fit a buffer of {} bytes", size, buffer.size())));
  }
  co_return size;
}

}  // namespace qurel::links::quic::detail
