#include <qurel/transport/internal/common/defragmentation.hpp>

#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/codec/network_codec.hpp>

#include <algorithm>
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
  if (payload.empty()) return {};
  if (!buffer_) buffer_ = std::make_shared<buffers::VecBuffer>();
  std::vector<std::uint8_t>& bytes = buffer_->vec();
  if (new_len > bytes.capacity()) {
    // Room for a few fragments like the first one, then twice as much each time it is full.
    const std::uint64_t doubled = bytes.empty() ? new_len * 4 : bytes.capacity() * std::uint64_t{2};
    bytes.reserve(static_cast<std::size_t>(std::min(capacity_, std::max(doubled, new_len))));
  }
  const auto in = payload.bytes();
  bytes.insert(bytes.end(), in.begin(), in.end());
  len_ = new_len;
  return {};
}

buffers::ReadResult<message::NetworkMessage> DefragBuffer::defragment() {
  buffers::ReadResult<message::NetworkMessage> out = buffers::didnt_read();
  buffers::QBuf whole;
  if (buffer_) whole.push(buffers::QSlice::from_buffer(std::move(buffer_)));
  {
    buffers::QBufReader reader(whole);
    out = codec::read_network_message(reader, reliability_);
  }
  clear();
  return out;
}

}  // namespace qurel::transport
