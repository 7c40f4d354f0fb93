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
    // First room for a message like the last one, then twice as much each time it is full.
    std::uint64_t wanted = bytes.capacity() * std::uint64_t{2};
    if (bytes.empty()) wanted = last_len_ != 0 ? last_len_ + last_len_ / 4 : new_len * 4;
    bytes.reserve(static_cast<std::size_t>(std::min(capacity_, std::max(wanted, new_len))));
  }
  const auto in = payload.bytes();
  bytes.insert(bytes.end(), in.begin(), in.end());
  len_ = new_len;
  return {};
}

std::uint64_t DefragBuffer::reserved() const { return buffer_ ? buffer_->vec().capacity() : 0; }

buffers::ReadResult<message::NetworkMessage> DefragBuffer::defragment() {
  last_len_ = len_;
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
