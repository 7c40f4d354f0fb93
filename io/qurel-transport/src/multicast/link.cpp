#include "multicast/link.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/result/assert.hpp>

#include <algorithm>
#include <utility>

namespace qurel::transport {

TransportLinkMulticast TransportLinkMulticast::create(links::LinkMulticast link, BatchConfig config) {
  config.mtu = std::min(config.mtu, link->get_mtu());
  // Datagrams keep their boundaries: no length prefix.
  config.is_streamed = false;
  return TransportLinkMulticast(std::move(link), config);
}

TransportLinkMulticastTx TransportLinkMulticast::tx() const { return TransportLinkMulticastTx(*this); }

TransportLinkMulticastRx TransportLinkMulticast::rx() const { return TransportLinkMulticastRx(*this); }

// ---------------------------------------------------------------------------------------------
// TransportLinkMulticastTx

TransportLinkMulticastTx::TransportLinkMulticastTx(TransportLinkMulticast inner) : inner_(std::move(inner)) {
  if (inner_.config().is_compression) {
    buffer_.emplace(buffers::BBuf::with_capacity(support_buffer_capacity(inner_.config().mtu)));
  }
}

QError TransportLinkMulticastTx::write_error() const { return QERR("Write error on link: {}", inner_.to_string()); }

asio::awaitable<QResult<void>> TransportLinkMulticastTx::send_batch(WBatch& batch) {
  QResult<Finalize> finalized = batch.finalize(buffer_ ? &*buffer_ : nullptr);
  if (!finalized) co_return std::unexpected(write_error());
  std::span<const std::uint8_t> bytes = batch.bytes();
  if (*finalized == Finalize::Buffer) {
    if (!buffer_) co_return std::unexpected(QError("Invalid buffer finalization"));
    bytes = buffer_->bytes();
  }
  co_return co_await inner_.link()->write_all(bytes);
}

asio::awaitable<QResult<std::size_t>> TransportLinkMulticastTx::send(const message::TransportMessage& msg) {
  WBatch batch = WBatch::create(inner_.config());
  if (!batch.encode(msg)) co_return std::unexpected(write_error());
  const std::size_t len = batch.len();
  QResult<void> sent = co_await send_batch(batch);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return len;
}

// ---------------------------------------------------------------------------------------------
// TransportLinkMulticastRx

asio::awaitable<QResult<MulticastBatch>> TransportLinkMulticastRx::recv_batch(const RxBufferFactory& factory) {
  std::shared_ptr<RxBuffer> buffer = factory();
  QUREL_ASSERT(buffer != nullptr, "a receive buffer factory always gives a buffer");
  QResult<links::MulticastRead> read = co_await inner_.link()->read(buffer->writable());
  if (!read) co_return std::unexpected(std::move(read.error()));
  const auto read_error = [&](std::string_view what) {
    return QError::of(MulticastUnreadableBatch{}, fmt::format("Read error from link: {}. {}", inner_.to_string(), what));
  };
  QResult<buffers::QSlice> slice = buffers::QSlice::make(std::move(buffer), 0, read->size);
  if (!slice) co_return std::unexpected(read_error("QSlice index(es) out of bounds"));
  RBatch batch(inner_.config(), std::move(*slice));
  if (QResult<void> ok = batch.initialize(factory); !ok) co_return std::unexpected(read_error(ok.error().message()));
  co_return MulticastBatch{std::move(batch), std::move(read->from)};
}

}  // namespace qurel::transport
