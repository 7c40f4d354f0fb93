// The batch: what one link write carries and one link read delivers. On a byte stream a batch
// starts with a 2-byte little-endian length prefix; with compression negotiated a header byte
// follows (bit 0: the payload is one LZ4 block); the payload is a run of transport messages.
// WBatch fills a fixed buffer of `mtu` bytes and finalizes it (compression, length prefix). On
// a stream without compression the Fragments of a large message need not be copied: a WBatch
// then refers to slices of the message and may carry a train of them, each Fragment a batch
// of its own on the wire with its own length prefix, all written in one gathered write.
// RBatch strips prefix and header from received bytes and decompresses.
// Thread safety: value types; a batch is used by one thread at a time.
#pragma once

#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/result/codec_errors.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/common/rx_buffer.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::transport {

// Bit 0 of the header byte: the payload is LZ4-compressed.
inline constexpr std::uint8_t kBatchCompressedBit = 0x01;

struct BatchConfig {
  // The largest batch in bytes, prefix and header byte included.
  std::uint16_t mtu = 65535;
  // A byte stream: every batch starts with its length.
  bool is_streamed = false;
  // LZ4 negotiated: every batch carries a header byte.
  bool is_compression = false;

  std::size_t prefix_len() const { return is_streamed ? 2 : 0; }
  std::size_t header_len() const { return is_compression ? 1 : 0; }
  std::size_t overhead() const { return prefix_len() + header_len(); }

  friend bool operator==(const BatchConfig&, const BatchConfig&) = default;
};

// "BatchConfig { mtu: 65535, is_streamed: true, is_compression: false }".
std::string to_string(const BatchConfig& config);

// The capacity of the support buffer that compresses batches of `mtu` bytes: floor(mtu x 1.1)
// + 20, never less than what LZ4 needs for the worst case.
std::size_t support_buffer_capacity(std::uint16_t mtu);

// The kind of Frame open at the end of a write batch.
enum class CurrentFrame : std::uint8_t { None, Reliable, BestEffort };

// Encoding a network message: appended; no Frame of its reliability is open (nothing
// written); or it does not fit (the batch is unchanged).
enum class BatchEncode : std::uint8_t { Ok, NewFrame, DidntWrite };

// Which bytes finalize chose: the batch's own or the support buffer's.
enum class Finalize : std::uint8_t { Batch, Buffer };

class WBatch {
 public:
  // An empty batch with room for `mtu` bytes, prefix placeholder and header byte written.
  static WBatch create(BatchConfig config);
  // The same, marked ephemeral: the pipeline frees it after sending instead of recycling it.
  static WBatch new_ephemeral(BatchConfig config);
  // Writes the placeholder prefix 0x00 0x00 (streamed, 2 bytes free) and then the header byte
  // 0x01 (compression, 1 byte free) into an empty `buffer`.
  static void init(buffers::BBuf& buffer, const BatchConfig& config);

  WBatch(WBatch&&) noexcept = default;
  WBatch& operator=(WBatch&&) noexcept = default;
  WBatch(const WBatch&) = delete;
  WBatch& operator=(const WBatch&) = delete;

  // Empties the batch for reuse: no Frame open, no sequence numbers, prefix and header again.
  void clear();

  // Payload bytes: without the prefix and the header byte; a train's other prefixes and its
  // shared payload count too.
  std::size_t len() const { return (buffer_.len() > overhead_ ? buffer_.len() - overhead_ : 0) + shared_len_; }
  bool is_empty() const { return len() == 0; }
  bool is_ephemeral() const { return ephemeral_; }
  const BatchConfig& config() const { return config_; }
  // Every byte written into the batch's own buffer, prefix and header included; after
  // finalize, what goes on the link, with the shared slices in between (see shared()). Valid
  // until the batch changes.
  std::span<const std::uint8_t> bytes() const { return buffer_.bytes(); }
  // A slice of a message that goes on the link after the first `at` bytes of bytes() (and
  // after the shared slices before it in the list).
  struct Shared {
    std::size_t at;
    buffers::QSlice slice;
  };
  std::span<const Shared> shared() const { return shared_; }
  // The length on the link: bytes() and every shared slice.
  std::size_t wire_len() const { return buffer_.len() + shared_len_; }
  CurrentFrame current_frame() const { return current_frame_; }
  // The sequence number of the last Frame header of that reliability written, if any.
  std::optional<std::uint32_t> latest_sn(protocol::Reliability reliability) const {
    return reliability == protocol::Reliability::Reliable ? latest_sn_reliable_ : latest_sn_best_effort_;
  }

  // Appends a transport message and closes the open Frame. DidntWrite: no room (unchanged).
  buffers::WriteResult encode(const message::TransportMessage& msg);
  // Appends `msg` to the open Frame of its reliability.
  BatchEncode encode(const message::NetworkMessageRef& msg);
  // Opens a Frame with `header` and appends `msg`; NewFrame when the header's reliability is
  // not the message's.
  BatchEncode encode(const message::NetworkMessageRef& msg, const message::FrameHeader& header);
  // Appends one Fragment: the header, then as many of `reader`'s bytes as fit, advancing it.
  // When all remaining bytes fit, `header.more` is cleared and the fragment is the last one.
  // Returns the payload bytes copied (at least 1); DidntWrite (unchanged) when not one byte
  // fits after the header or `reader` is exhausted. A fragment's payload runs to the end of
  // the batch, so nothing can be appended after it.
  std::expected<std::size_t, DidntWrite> encode(buffers::QBufReader& reader, message::FragmentHeader& header);
  // The same without copying, on a stream without compression: the payload stays in
  // `reader`'s buffer, the batch keeps slices of it until it is cleared. A sealed batch that
  // holds such Fragments takes one more as a batch of its own on the wire, after the last,
  // with its own length prefix, while the train has fewer than kMaxTrain Fragments and
  // kMaxTrainBytes of payload.
  std::expected<std::size_t, DidntWrite> encode_shared(buffers::QBufReader& reader, message::FragmentHeader& header);
  // A train leaves in one write, and a more urgent message queued meanwhile waits for all of
  // it: no more than what the universal writer gathers into one write.
  static constexpr std::size_t kMaxTrain = 128;
  static constexpr std::size_t kMaxTrainBytes = 256 * 1024;
  // Appends a Fragment header without payload (the marker that drops a partly sent message).
  buffers::WriteResult encode_header_only(const message::FragmentHeader& header);

  // Completes the batch for writing. With compression, the payload is compressed into
  // `support` and sent from there when strictly shorter; otherwise the batch goes out
  // uncompressed with header byte 0x00. On a stream the chosen bytes get their length prefix.
  // Errors: "Support buffer not provided" (compression without `support`); "Compression
  // error"; "Invalid batch length" (an mtu too small for the prefix and header). The payload
  // is intact after a failure.
  QResult<Finalize> finalize(buffers::BBuf* support);

  // Makes the finalized bytes held by `support` (a Buffer answer) this batch's own, so that
  // several batches can be written at once. `support` must be shorter than this batch.
  void adopt_finalized(const buffers::BBuf& support);

 private:
  WBatch(BatchConfig config, bool ephemeral);

  bool fits_overhead() const { return buffer_.capacity() >= overhead_; }

  buffers::BBuf buffer_;
  BatchConfig config_;
  std::size_t overhead_;
  std::optional<std::uint32_t> latest_sn_reliable_;
  std::optional<std::uint32_t> latest_sn_best_effort_;
  CurrentFrame current_frame_ = CurrentFrame::None;
  // The slices encode_shared took, their bytes, and how many Fragments they belong to; kept
  // (capacity included) across clear so that a reused batch does not allocate again.
  std::vector<Shared> shared_;
  std::size_t shared_len_ = 0;
  std::size_t train_ = 0;
  // A Fragment ends the batch: its payload runs to the end.
  bool sealed_ = false;
  bool ephemeral_;
};

class RBatch {
 public:
  // `buffer` holds the received batch, prefix and header included.
  RBatch(BatchConfig config, buffers::QSlice buffer) : buffer_(std::move(buffer)), config_(config) {}

  // Strips prefix and header; an LZ4-compressed payload is decompressed into one buffer from
  // `factory` (called at most once), which the payload then shares. Errors: "Invalid batch
  // length" (shorter than prefix and header); "Decompression error" (a malformed block, or one
  // larger than the buffer); "Invalid decompression buffer length" (the factory's buffer
  // cannot hold the largest payload of this config). After an error the batch must not be
  // decoded.
  QResult<void> initialize(const RxBufferFactory& factory);

  // The payload: after initialize, the plain transport messages not yet decoded.
  const buffers::QSlice& payload() const { return buffer_; }
  buffers::QSlice& payload() { return buffer_; }
  bool is_empty() const { return buffer_.empty(); }
  const BatchConfig& config() const { return config_; }

  // The next transport message from the front; DidntRead (nothing consumed) when the bytes
  // there do not decode.
  buffers::ReadResult<message::TransportMessage> decode();

 private:
  buffers::QSlice buffer_;
  BatchConfig config_;
};

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::BatchConfig> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::BatchConfig& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::transport::to_string(c), ctx);
  }
};
