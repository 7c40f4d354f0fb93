#include <qurel/transport/internal/unicast/link.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/result/assert.hpp>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace qurel::transport {

namespace {

constexpr std::string_view kReadError = "Read error from link: ";

std::uint16_t clamped_mtu(const links::LinkUnicast& link, std::uint16_t mtu) { return std::min(mtu, link->get_mtu()); }

std::size_t le16(const std::uint8_t* at) { return static_cast<std::size_t>(at[0]) | (static_cast<std::size_t>(at[1]) << 8); }

// The spans of one gathered write: each batch's own bytes with the payload slices it shares in
// between (a train of Fragments: two or three spans each). Inline for the common writes.
using WireParts = boost::container::small_vector<std::span<const std::uint8_t>, 80>;

// Adds the finalized `bytes` of `batch`, and the slices it shares in their places.
void add_wire(const WBatch& batch, std::span<const std::uint8_t> bytes, WireParts& parts) {
  std::size_t from = 0;
  for (const WBatch::Shared& shared : batch.shared()) {
    if (shared.at > from) parts.push_back(bytes.subspan(from, shared.at - from));
    parts.push_back(shared.slice.bytes());
    from = shared.at;
  }
  if (bytes.size() > from) parts.push_back(bytes.subspan(from));
}

}  // namespace

std::string_view to_string(TransportLinkUnicastDirection direction) {
  return direction == TransportLinkUnicastDirection::Inbound ? "Inbound" : "Outbound";
}

std::string to_string(const TransportLinkUnicastConfig& config) {
  return fmt::format(
      "TransportLinkUnicastConfig {{ direction: {}, batch: {}, priorities: {}, reliability: {} }}",
      to_string(config.direction), config.batch,
      config.priorities ? fmt::format("Some({})", *config.priorities) : std::string("None"),
      config.reliability ? fmt::format("Some({})", *config.reliability) : std::string("None"));
}

// ---------------------------------------------------------------------------------------------
// TransportLinkUnicast

TransportLinkUnicast TransportLinkUnicast::create(links::LinkUnicast link, TransportLinkUnicastConfig config) {
  config.batch.mtu = clamped_mtu(link, config.batch.mtu);
  return TransportLinkUnicast(std::move(link), config);
}

void TransportLinkUnicast::reconfigure(TransportLinkUnicastConfig config) {
  config.batch.mtu = clamped_mtu(link_, config.batch.mtu);
  config_ = config;
}

TransportLinkUnicastTx TransportLinkUnicast::tx() const { return TransportLinkUnicastTx(*this); }

TransportLinkUnicastRx TransportLinkUnicast::rx() const { return TransportLinkUnicastRx(link_, config_); }

asio::awaitable<QResult<std::size_t>> TransportLinkUnicast::send(const message::TransportMessage& msg) const {
  TransportLinkUnicastTx half = tx();
  co_return co_await half.send(msg, kNoPriority);
}

asio::awaitable<QResult<message::TransportMessage>> TransportLinkUnicast::recv() const {
  TransportLinkUnicastRx half = rx();
  const std::size_t mtu = config_.batch.mtu;
  const RxBufferFactory fresh = [mtu] { return RxBuffer::unpooled(mtu); };
  QResult<RBatch> batch = co_await half.recv_batch_exact(fresh, kNoPriority);
  if (!batch) co_return std::unexpected(batch.error());
  auto msg = batch->decode();
  if (!msg) co_return std::unexpected(QERR("Decode error on link: {}", half.to_string()));
  co_return std::move(*msg);
}

asio::awaitable<QResult<void>> TransportLinkUnicast::close(std::optional<std::uint8_t> reason) const {
  if (reason) {
    TransportLinkUnicastTx half = tx();
    // The Close is a courtesy to the peer: the link is closed whether it went out or not.
    (void)co_await half.send(message::TransportMessage{message::Close{*reason, false}}, kNoPriority);
  }
  co_return co_await link_->close();
}

// ---------------------------------------------------------------------------------------------
// TransportLinkUnicastTx

TransportLinkUnicastTx::TransportLinkUnicastTx(TransportLinkUnicast inner) : inner_(std::move(inner)) {
  if (inner_.config().batch.is_compression) {
    buffer_.emplace(buffers::BBuf::with_capacity(support_buffer_capacity(inner_.config().batch.mtu)));
  }
}

QError TransportLinkUnicastTx::write_error() const { return QERR("Write error on link: {}", inner_.to_string()); }

QResult<std::span<const std::uint8_t>> TransportLinkUnicastTx::finalize(WBatch& batch, bool own_bytes) {
  QResult<Finalize> finalized = batch.finalize(buffer_ ? &*buffer_ : nullptr);
  if (!finalized) return std::unexpected(write_error());
  if (*finalized == Finalize::Batch) return batch.bytes();
  if (!buffer_) return std::unexpected(QError("Invalid buffer finalization"));
  if (!own_bytes) return buffer_->bytes();
  // Several batches in flight cannot share the one support buffer: the compressed bytes
  // (shorter than the batch) move into the batch itself.
  batch.adopt_finalized(*buffer_);
  return batch.bytes();
}

asio::awaitable<QResult<std::size_t>> TransportLinkUnicastTx::send(const message::TransportMessage& msg,
                                                                   std::uint8_t priority) {
  WBatch batch = WBatch::create(inner_.config().batch);
  if (!batch.encode(msg)) co_return std::unexpected(write_error());
  const std::size_t len = batch.len();
  QResult<void> sent = co_await send_batch(batch, priority);
  if (!sent) co_return std::unexpected(sent.error());
  co_return len;
}

asio::awaitable<QResult<void>> TransportLinkUnicastTx::send_batch(WBatch& batch, std::uint8_t priority) {
  QResult<std::span<const std::uint8_t>> bytes = finalize(batch, false);
  if (!bytes) co_return std::unexpected(bytes.error());
  if (batch.shared().empty()) co_return co_await inner_.link()->write_all(*bytes, priority);
  WireParts parts;
  add_wire(batch, *bytes, parts);
  co_return co_await inner_.link()->write_all_vectored(parts, priority);
}

asio::awaitable<QResult<void>> TransportLinkUnicastTx::send_batches(std::span<WBatch> batches, std::uint8_t priority) {
  if (!inner_.link()->is_streamed()) {
    // Datagrams keep their boundaries: one write each.
    for (WBatch& batch : batches) {
      QResult<void> sent = co_await send_batch(batch, priority);
      if (!sent) co_return sent;
    }
    co_return QResult<void>{};
  }
  WireParts parts;
  for (WBatch& batch : batches) {
    QResult<std::span<const std::uint8_t>> bytes = finalize(batch, true);
    if (!bytes) co_return std::unexpected(bytes.error());
    add_wire(batch, *bytes, parts);
  }
  co_return co_await inner_.link()->write_all_vectored(parts, priority);
}

QResult<std::size_t> TransportLinkUnicastTx::try_send_batch(WBatch& batch, std::uint8_t priority) {
  return try_send_batches(std::span<WBatch>(&batch, 1), priority);
}

QResult<std::size_t> TransportLinkUnicastTx::try_send_batches(std::span<WBatch> batches, std::uint8_t priority) {
  WireParts parts;
  for (WBatch& batch : batches) {
    QResult<std::span<const std::uint8_t>> bytes = finalize(batch, true);
    if (!bytes) return std::unexpected(bytes.error());
    add_wire(batch, *bytes, parts);
  }
  if (parts.size() == 1) return inner_.link()->try_write(parts[0], priority);
  if (inner_.link()->is_streamed()) return inner_.link()->try_write_vectored(parts, priority);
  // Datagrams keep their boundaries: one try each.
  std::size_t total = 0;
  for (const auto& part : parts) {
    QResult<std::size_t> n = inner_.link()->try_write(part, priority);
    if (!n) return n;
    total += *n;
    if (*n < part.size()) break;
  }
  return total;
}

asio::awaitable<QResult<void>> TransportLinkUnicastTx::send_finalized_rest(const WBatch& batch, std::size_t from,
                                                                           std::uint8_t priority) {
  co_return co_await send_finalized_rest(std::span<const WBatch>(&batch, 1), from, priority);
}

asio::awaitable<QResult<void>> TransportLinkUnicastTx::send_finalized_rest(std::span<const WBatch> batches,
                                                                           std::size_t from, std::uint8_t priority) {
  WireParts all;
  for (const WBatch& batch : batches) {
    add_wire(batch, batch.bytes(), all);
  }
  WireParts parts;
  for (const auto& part : all) {
    if (from >= part.size()) {
      from -= part.size();
      continue;
    }
    parts.push_back(part.subspan(from));
    from = 0;
  }
  if (parts.empty()) co_return QResult<void>{};
  if (parts.size() == 1 || !inner_.link()->is_streamed()) {
    for (const auto& part : parts) {
      QResult<void> sent = co_await inner_.link()->write_all(part, priority);
      if (!sent) co_return sent;
    }
    co_return QResult<void>{};
  }
  co_return co_await inner_.link()->write_all_vectored(parts, priority);
}

// ---------------------------------------------------------------------------------------------
// TransportLinkUnicastRx

std::string TransportLinkUnicastRx::to_string() const {
  return fmt::format("{}:{}", link_.to_string(), transport::to_string(config_));
}

QError TransportLinkUnicastRx::read_error(std::string_view what) const {
  return QERR("{}{}. {}", kReadError, link_.to_string(), what);
}

QResult<RBatch> TransportLinkUnicastRx::batch_of(std::shared_ptr<RxBuffer> buffer, std::size_t start, std::size_t len,
                                                 const RxBufferFactory& factory) const {
  auto slice = buffers::QSlice::make(std::move(buffer), start, start + len);
  if (!slice) return std::unexpected(read_error("QSlice index(es) out of bounds"));
  RBatch batch(config_.batch, std::move(*slice));
  if (auto ok = batch.initialize(factory); !ok) {
    return std::unexpected(read_error(fmt::format("{}.", ok.error().message())));
  }
  return batch;
}

asio::awaitable<QResult<RBatch>> TransportLinkUnicastRx::recv_batch_exact(const RxBufferFactory& factory,
                                                                        std::uint8_t priority) {
  std::shared_ptr<RxBuffer> buffer = factory();
  QUREL_ASSERT(buffer != nullptr, "a receive buffer factory always gives a buffer");
  const std::span<std::uint8_t> room = buffer->writable();
  if (!link_->is_streamed()) {
    QResult<std::size_t> n = co_await link_->read(room, priority);
    if (!n) co_return std::unexpected(n.error());
    co_return batch_of(std::move(buffer), 0, *n, factory);
  }
  if (room.size() < 2) co_return std::unexpected(read_error("Invalid batch length or buffer size."));
  QResult<void> got = co_await link_->read_exact(room.first(2), priority);
  if (!got) co_return std::unexpected(got.error());
  const std::size_t len = le16(room.data());
  if (len + 2 > room.size()) co_return std::unexpected(read_error("Invalid batch length or buffer size."));
  got = co_await link_->read_exact(room.subspan(2, len), priority);
  if (!got) co_return std::unexpected(got.error());
  co_return batch_of(std::move(buffer), 0, len + 2, factory);
}

asio::awaitable<QResult<RBatch>> TransportLinkUnicastRx::recv_batch(const RxBufferFactory& factory,
                                                                  std::uint8_t priority) {
  if (!link_->is_streamed()) co_return co_await recv_batch_exact(factory, priority);
  for (;;) {
    // What the next batch needs in one buffer: its length prefix, then the whole batch.
    std::size_t needed = 2;
    if (pending_ && end_ - pos_ >= 2) {
      const std::size_t len = le16(pending_->bytes().data() + pos_);
      if (len + 2 > pending_->size()) co_return std::unexpected(read_error("Invalid batch length or buffer size."));
      needed = len + 2;
      if (end_ - pos_ >= needed) {
        const std::size_t start = pos_;
        pos_ += needed;
        co_return batch_of(pending_, start, needed, factory);
      }
    }
    if (pending_ && pos_ != 0 && (pos_ == end_ || pos_ + needed > pending_->size()) && pending_.use_count() == 1 &&
        needed <= pending_->size()) {
      // No batch handed out holds this buffer any more (only this reader could share it
      // again): what is left of it (a partial batch, or nothing) moves to its front, so the
      // next read has the whole buffer and no other buffer is needed. Without this, a read
      // after a short batch would take a long one in pieces, then move them. The fence
      // orders the last holder's reads, before it let go, before these writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::memmove(pending_->writable().data(), pending_->bytes().data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (!pending_ || pos_ + needed > pending_->size()) {
      // The batch does not fit what is left of this buffer: its start moves to a fresh one.
      // Batches already handed out keep the old buffer alive.
      std::shared_ptr<RxBuffer> fresh = factory();
      QUREL_ASSERT(fresh != nullptr, "a receive buffer factory always gives a buffer");
      if (fresh->size() < needed) co_return std::unexpected(read_error("Invalid batch length or buffer size."));
      const std::size_t partial = pending_ ? end_ - pos_ : 0;
      if (partial != 0) std::memcpy(fresh->writable().data(), pending_->bytes().data() + pos_, partial);
      pending_ = std::move(fresh);
      pos_ = 0;
      end_ = partial;
    }
    QResult<std::size_t> n = co_await link_->read(pending_->writable().subspan(end_), priority);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(read_error("End of stream."));
    end_ += *n;
  }
}

// ---------------------------------------------------------------------------------------------
// MaybeOpenAck, LinkUnicastWithOpenAck

asio::awaitable<QResult<void>> MaybeOpenAck::send_open_ack() && {
  if (!open_ack_) co_return QResult<void>{};
  // The opener still reads with its handshake settings: no header byte, no compression, and
  // room for the link's MTU, so an OpenAck with its extensions fits even when the negotiated
  // batch size is small.
  link_.inner_.config_.batch.is_compression = false;
  link_.inner_.config_.batch.mtu = link_.inner_.link()->get_mtu();
  // A named message: g++ 12 destroys a temporary of a co_await expression twice.
  const message::TransportMessage msg{*open_ack_};
  QResult<std::size_t> sent = co_await link_.send(msg, kNoPriority);
  if (!sent) co_return std::unexpected(sent.error());
  co_return QResult<void>{};
}

links::Link MaybeOpenAck::link() const {
  const TransportLinkUnicast& inner = link_.inner();
  return links::Link::new_unicast(inner.link(), inner.config().priorities, inner.config().reliability);
}

std::tuple<TransportLinkUnicast, std::optional<TransportLinkUnicast>, MaybeOpenAck> LinkUnicastWithOpenAck::take() && {
  MaybeOpenAck ack(link.tx(), std::move(open_ack));
  return {std::move(link), std::move(second), std::move(ack)};
}

std::pair<TransportLinkUnicast, std::optional<TransportLinkUnicast>> LinkUnicastWithOpenAck::fail() && {
  return {std::move(link), std::move(second)};
}

std::string LinkUnicastWithOpenAck::to_string() const {
  if (!open_ack) return link.to_string();
  return fmt::format("{}({})", link.to_string(), *open_ack);
}

}  // namespace qurel::transport
