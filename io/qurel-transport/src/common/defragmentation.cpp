#include <qurel/transport/internal/common/defragmentation.hpp>

#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/codec/network_codec.hpp>

#include <utility>

namespace qurel::transport {

QResult<DefragBuffer> DefragBuffer::create(protocol::Reliability reliability, protocol::Bits resolution,
                                           std::uint64_t capacity) {
  SeqNum sn = QTRY(SeqNum::create(0, resolution));
  return DefragBuffer(reliability, sn, capacity);
}

QResult<void> DefragBuffer::push(std::uint32_t sn, buffers::QSlice payload) {
  if (sn != sn_.get()) {
    clear();
    return std::unexpected(QERR("Defragmentation SN error: expected SN {}, received {}", sn_.get(), sn));
  }
  const std::uint64_t new_len = len_ + payload.len();
  if (new_len > capacity_) {
    clear();
    return std::unexpected(QERR("Defragmentation buffer full: {} bytes. Capacity: {}.", new_len, capacity_));
  }
  (void)sn_.set(sn_.next());
  buffer_.push(std::move(payload));
  len_ = new_len;
  return {};
}

buffers::ReadResult<message::NetworkMessage> DefragBuffer::defragment() {
  buffers::ReadResult<message::NetworkMessage> out = buffers::didnt_read();
  {
    buffers::QBufReader reader(buffer_);
    out = codec::read_network_message(reader, reliability_);
  }
  clear();
  return out;
}

}  // namespace qurel::transport
