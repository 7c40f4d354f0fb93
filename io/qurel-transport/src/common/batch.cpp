#include <qurel/transport/internal/common/batch.hpp>

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/result/assert.hpp>

#include <lz4.h>

#include <algorithm>
#include <climits>

namespace qurel::transport {

namespace {

using buffers::BBuf;
using protocol::Reliability;

CurrentFrame frame_of(Reliability reliability) {
  return reliability == Reliability::Reliable ? CurrentFrame::Reliable : CurrentFrame::BestEffort;
}

void write_le16(std::uint8_t* at, std::size_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

}  // namespace

std::string to_string(const BatchConfig& config) {
  return fmt::format("BatchConfig {{ mtu: {}, is_streamed: {}, is_compression: {} }}", config.mtu,
                     config.is_streamed, config.is_compression);
}

std::size_t support_buffer_capacity(std::uint16_t mtu) {
  const std::size_t n = mtu;
  return n * 11 / 10 + 20;
}

// ---------------------------------------------------------------------------------------------
// WBatch

WBatch::WBatch(BatchConfig config, bool ephemeral)
    : buffer_(BBuf::with_capacity(config.mtu)), config_(config), overhead_(config.overhead()), ephemeral_(ephemeral) {
  init(buffer_, config_);
  // An mtu that cannot hold the prefix and header gives a batch nothing can be written into.
  sealed_ = !fits_overhead();
}

WBatch WBatch::create(BatchConfig config) { return WBatch(config, false); }

WBatch WBatch::new_ephemeral(BatchConfig config) { return WBatch(config, true); }

void WBatch::init(BBuf& buffer, const BatchConfig& config) {
  if (config.is_streamed && buffer.remaining() >= 2) {
    (void)buffer.write_u8(0);
    (void)buffer.write_u8(0);
  }
  if (config.is_compression && buffer.remaining() >= 1) {
    (void)buffer.write_u8(kBatchCompressedBit);
  }
}

void WBatch::clear() {
  buffer_.clear();
  shared_.clear();
  shared_len_ = 0;
  train_ = 0;
  latest_sn_reliable_.reset();
  latest_sn_best_effort_.reset();
  current_frame_ = CurrentFrame::None;
  init(buffer_, config_);
  sealed_ = !fits_overhead();
}

buffers::WriteResult WBatch::encode(const message::TransportMessage& msg) {
  if (sealed_) return buffers::didnt_write();
  if (!codec::write_transport_message(buffer_, msg)) return buffers::didnt_write();
  current_frame_ = CurrentFrame::None;
  return {};
}

BatchEncode WBatch::encode(const message::NetworkMessageRef& msg) {
  if (current_frame_ != frame_of(msg.reliability())) return BatchEncode::NewFrame;
  // A fragment ends the batch and closes any Frame, so an open Frame means not sealed.
  if (!codec::write_network_message(buffer_, msg)) return BatchEncode::DidntWrite;
  return BatchEncode::Ok;
}

BatchEncode WBatch::encode(const message::NetworkMessageRef& msg, const message::FrameHeader& header) {
  if (header.reliability != msg.reliability()) return BatchEncode::NewFrame;
  if (sealed_) return BatchEncode::DidntWrite;
  const BBuf::Mark mark = buffer_.mark();
  if (!codec::write_frame_header(buffer_, header) || !codec::write_network_message(buffer_, msg)) {
    buffer_.rewind(mark);
    return BatchEncode::DidntWrite;
  }
  if (header.reliability == Reliability::Reliable) {
    latest_sn_reliable_ = header.sn;
  } else {
    latest_sn_best_effort_ = header.sn;
  }
  current_frame_ = frame_of(header.reliability);
  return BatchEncode::Ok;
}

std::expected<std::size_t, DidntWrite> WBatch::encode(buffers::QBufReader& reader,
                                                       message::FragmentHeader& header) {
  if (sealed_ || !reader.can_read()) return std::unexpected(DidntWrite{});
  const BBuf::Mark mark = buffer_.mark();
  if (!codec::write_fragment_header(buffer_, header)) return std::unexpected(DidntWrite{});
  if (reader.remaining() <= buffer_.remaining()) {
    // The last fragment: written again without the more flag.
    buffer_.rewind(mark);
    header.more = false;
    if (!codec::write_fragment_header(buffer_, header)) return std::unexpected(DidntWrite{});
  }
  std::size_t copied = 0;
  while (reader.can_read() && buffer_.remaining() > 0) {
    const std::size_t n = buffer_.write_partial(reader.contiguous_rest());
    (void)reader.skip(n);
    copied += n;
  }
  if (copied == 0) {
    buffer_.rewind(mark);
    return std::unexpected(DidntWrite{});
  }
  current_frame_ = CurrentFrame::None;
  sealed_ = true;
  return copied;
}

std::expected<std::size_t, DidntWrite> WBatch::encode_shared(buffers::QBufReader& reader,
                                                              message::FragmentHeader& header) {
  QUREL_ASSERT(config_.is_streamed && !config_.is_compression, "only a plain stream batch shares payload");
  if (!reader.can_read()) return std::unexpected(DidntWrite{});
  // Where this Fragment's batch starts on the wire: this batch's own start, or after the
  // train so far.
  std::size_t start = 0;
  if (sealed_) {
    if (train_ == 0 || train_ >= kMaxTrain || shared_len_ >= kMaxTrainBytes || buffer_.remaining() < 2) {
      return std::unexpected(DidntWrite{});
    }
    start = buffer_.len();
    (void)buffer_.write_u8(0);
    (void)buffer_.write_u8(0);
  }
  const BBuf::Mark mark = buffer_.mark();
  const auto undo = [&] {
    buffer_.rewind(sealed_ ? start : mark);
    return std::unexpected(DidntWrite{});
  };
  if (!codec::write_fragment_header(buffer_, header)) return undo();
  // What the batch on the wire has left for payload; the payload stays out of the buffer.
  const std::size_t used = buffer_.len() - start;
  const std::size_t room = config_.mtu > used ? config_.mtu - used : 0;
  if (reader.remaining() <= room) {
    // The last fragment: written again without the more flag.
    buffer_.rewind(mark);
    header.more = false;
    if (!codec::write_fragment_header(buffer_, header)) return undo();
  }
  std::size_t taken = 0;
  while (taken < room) {
    auto slice = reader.next_slice(room - taken);
    if (!slice) break;
    taken += slice->len();
    shared_.push_back(Shared{buffer_.len(), std::move(*slice)});
  }
  if (taken == 0) return undo();
  write_le16(buffer_.data() + start, buffer_.len() - start - 2 + taken);
  shared_len_ += taken;
  ++train_;
  current_frame_ = CurrentFrame::None;
  sealed_ = true;
  return taken;
}

buffers::WriteResult WBatch::encode_header_only(const message::FragmentHeader& header) {
  if (sealed_ || !codec::write_fragment_header(buffer_, header)) return buffers::didnt_write();
  current_frame_ = CurrentFrame::None;
  sealed_ = true;
  return {};
}

QResult<Finalize> WBatch::finalize(BBuf* support) {
  if (!fits_overhead()) return std::unexpected(QError("Invalid batch length"));
  Finalize result = Finalize::Batch;
  if (config_.is_compression) {
    if (support == nullptr) return std::unexpected(QError("Support buffer not provided"));
    support->clear();
    init(*support, config_);
    const std::span<const std::uint8_t> payload = buffer_.bytes().subspan(overhead_);
    const std::span<std::uint8_t> out = support->free_space();
    int n = 0;
    if (support->len() == overhead_ && payload.size() <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
      n = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(out.data()),
                               static_cast<int>(payload.size()),
                               static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX)));
    }
    if (n <= 0) return std::unexpected(QError("Compression error"));
    support->set_len(support->len() + static_cast<std::size_t>(n));
    if (support->len() < buffer_.len()) {
      result = Finalize::Buffer;
    } else {
      buffer_.data()[config_.prefix_len()] &= static_cast<std::uint8_t>(~kBatchCompressedBit);
    }
  }
  // A train's prefixes were written with its Fragments.
  if (config_.is_streamed && train_ == 0) {
    BBuf& chosen = result == Finalize::Buffer ? *support : buffer_;
    write_le16(chosen.data(), chosen.len() - 2);
  }
  return result;
}

void WBatch::adopt_finalized(const BBuf& support) {
  QUREL_ASSERT(support.len() <= buffer_.capacity(), "a compressed batch is shorter than the batch it came from");
  buffer_.clear();
  (void)buffer_.write_exact(support.bytes());
  current_frame_ = CurrentFrame::None;
  sealed_ = true;
}

// ---------------------------------------------------------------------------------------------
// RBatch

QResult<void> RBatch::initialize(const RxBufferFactory& factory) {
  const std::size_t prefix = config_.prefix_len();
  const std::size_t header = config_.header_len();
  if (buffer_.len() < prefix + header) return std::unexpected(QError("Invalid batch length"));
  if (header == 1 && (buffer_.bytes()[prefix] & kBatchCompressedBit) != 0) {
    const std::span<const std::uint8_t> block = buffer_.bytes().subspan(prefix + header);
    std::shared_ptr<RxBuffer> out = factory();
    QUREL_ASSERT(out != nullptr, "a receive buffer factory always gives a buffer");
    const std::span<std::uint8_t> room = out->writable();
    // Any payload the sender could have written must fit: a batch never exceeds the mtu.
    const std::size_t largest = config_.mtu > prefix + header ? config_.mtu - prefix - header : 0;
    if (room.size() < largest) return std::unexpected(QError("Invalid decompression buffer length"));
    if (block.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(QError("Decompression error"));
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(room.data()),
                                      static_cast<int>(block.size()),
                                      static_cast<int>(std::min<std::size_t>(room.size(), INT_MAX)));
    if (n < 0) return std::unexpected(QError("Decompression error"));
    auto plain = buffers::QSlice::make(std::move(out), 0, static_cast<std::size_t>(n));
    if (!plain) return std::unexpected(QError("Invalid decompression buffer length"));
    buffer_ = std::move(*plain);
    return {};
  }
  (void)buffer_.advance(prefix + header);
  return {};
}

buffers::ReadResult<message::TransportMessage> RBatch::decode() {
  buffers::QSliceReader reader(buffer_);
  return codec::read_transport_message(reader);
}

}  // namespace qurel::transport
