// The transport link: one established unicast link with the batch settings negotiated for it.
// It is where batches meet the link: its transmit half sends one transport message as a batch
// of its own (handshake, Close, the deferred OpenAck, KeepAlive) and finalizes and writes the
// pipeline's batches, one at a time, several in one gathered write, or without waiting; its
// receive half reads batches (the read loop's greedily, several per read on a stream; the
// handshake's exactly one). Every write and read passes a priority byte to the link: 255
// means no particular stream.
// Thread safety: copies of a TransportLinkUnicast share the link. A transmit half is used by
// one writer at a time and a receive half by one reader; the link takes one of each at once.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/buffers/bbuf.hpp>
#include <qurel/links/link.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/priority_range.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/rx_buffer.hpp>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace qurel::transport {

// The priority byte that names no stream.
inline constexpr std::uint8_t kNoPriority = 255;

enum class TransportLinkUnicastDirection : std::uint8_t { Inbound = 0, Outbound = 1 };

// "Inbound" or "Outbound".
std::string_view to_string(TransportLinkUnicastDirection direction);

struct TransportLinkUnicastConfig {
  TransportLinkUnicastDirection direction = TransportLinkUnicastDirection::Outbound;
  BatchConfig batch{};
  // The priorities this link carries when a transport splits them over links.
  std::optional<protocol::PriorityRange> priorities{};
  std::optional<protocol::Reliability> reliability{};

  friend bool operator==(const TransportLinkUnicastConfig&, const TransportLinkUnicastConfig&) = default;
};

// "TransportLinkUnicastConfig { direction: Inbound, batch: BatchConfig { .. }, priorities:
// None, reliability: Some(Reliable) }".
std::string to_string(const TransportLinkUnicastConfig& config);

class TransportLinkUnicastTx;
class TransportLinkUnicastRx;

class TransportLinkUnicast {
 public:
  // The batch mtu becomes the smaller of the configured one and the link's.
  static TransportLinkUnicast create(links::LinkUnicast link, TransportLinkUnicastConfig config);
  // Replaces the configuration (once the handshake fixed it), with the same mtu clamp.
  void reconfigure(TransportLinkUnicastConfig config);

  const links::LinkUnicast& link() const { return link_; }
  const TransportLinkUnicastConfig& config() const { return config_; }

  // A transmit half; with compression it owns a support buffer.
  TransportLinkUnicastTx tx() const;
  // A receive half, which keeps bytes read past the batch it returned for the next read.
  TransportLinkUnicastRx rx() const;

  // One message as a batch of its own, priority 255; the length of the encoded message.
  asio::awaitable<QResult<std::size_t>> send(const message::TransportMessage& msg) const;
  // The first message of the next batch (read exactly: nothing after it is consumed from a
  // stream). Errors: the receive errors; "Decode error on link: {}".
  asio::awaitable<QResult<message::TransportMessage>> recv() const;
  // With a reason, first tries to send a Close (link only) with priority 255, whatever the
  // outcome; then closes the link and returns that result.
  asio::awaitable<QResult<void>> close(std::optional<std::uint8_t> reason) const;

  // The link's text, "{src} => {dst}".
  std::string to_string() const { return link_.to_string(); }

 private:
  TransportLinkUnicast(links::LinkUnicast link, TransportLinkUnicastConfig config)
      : link_(std::move(link)), config_(config) {}

  friend class MaybeOpenAck;

  links::LinkUnicast link_;
  TransportLinkUnicastConfig config_;
};

class TransportLinkUnicastTx {
 public:
  // One message in a new batch. Returns the message's length without prefix and header byte,
  // counted before compression. Errors: "Write error on link: {}" (it does not fit a batch:
  // nothing is written); those of send_batch.
  asio::awaitable<QResult<std::size_t>> send(const message::TransportMessage& msg, std::uint8_t priority);
  // Finalizes `batch` (compression, length prefix) and writes it whole. Errors: "Write error on
  // link: {}" (finalize failed); "Invalid buffer finalization"; the link's write error.
  asio::awaitable<QResult<void>> send_batch(WBatch& batch, std::uint8_t priority);
  // Finalizes every batch and writes them in order with one gathered write on a stream (on a
  // datagram link each is its own write). Errors as send_batch's.
  asio::awaitable<QResult<void>> send_batches(std::span<WBatch> batches, std::uint8_t priority);
  // Finalizes `batch` and writes what the link takes without waiting: returns that many bytes,
  // 0 when nothing could go. The batch then holds its finalized bytes (do not finalize it
  // again); the rest goes with send_finalized_rest.
  QResult<std::size_t> try_send_batch(WBatch& batch, std::uint8_t priority);
  // The same for several batches: one gathered try on a stream; on a datagram link one try
  // each, stopping at the first that does not go. Returns the bytes written, counted over the
  // batches' finalized bytes in order.
  QResult<std::size_t> try_send_batches(std::span<WBatch> batches, std::uint8_t priority);
  // Writes the finalized bytes of `batch` from offset `from` on.
  asio::awaitable<QResult<void>> send_finalized_rest(const WBatch& batch, std::size_t from, std::uint8_t priority);
  // Writes the finalized bytes of `batches` (in order, as one sequence) from offset `from` on:
  // gathered on a stream, one batch per write on a datagram link.
  asio::awaitable<QResult<void>> send_finalized_rest(std::span<const WBatch> batches, std::size_t from,
                                                     std::uint8_t priority);

  const TransportLinkUnicast& inner() const { return inner_; }
  std::string to_string() const { return inner_.to_string(); }

 private:
  friend class TransportLinkUnicast;
  friend class MaybeOpenAck;
  explicit TransportLinkUnicastTx(TransportLinkUnicast inner);

  // The bytes to write for a batch just finalized.
  QResult<std::span<const std::uint8_t>> finalize(WBatch& batch, bool own_bytes);
  QError write_error() const;

  std::optional<buffers::BBuf> buffer_;
  TransportLinkUnicast inner_;
};

class TransportLinkUnicastRx {
 public:
  // The next batch, initialized. On a stream each read takes as many bytes as the socket holds
  // and later calls cut their batches from them first; on a datagram link one read is one
  // batch. Buffers come from `factory` (one per read, plus one per decompressed batch).
  // A batch's length is checked before any of its bytes is used. Errors: "Read error from
  // link: {}. Invalid batch length or buffer size."; "... QSlice index(es) out of bounds";
  // "... {}." with the initialize error; the link's read error; "... End of stream.".
  asio::awaitable<QResult<RBatch>> recv_batch(const RxBufferFactory& factory, std::uint8_t priority);
  // One batch read exactly (the 2-byte length, then the batch), leaving later bytes in the
  // link. Same errors.
  asio::awaitable<QResult<RBatch>> recv_batch_exact(const RxBufferFactory& factory, std::uint8_t priority);

  const TransportLinkUnicastConfig& config() const { return config_; }
  // "{link}:{config debug form}".
  std::string to_string() const;

 private:
  friend class TransportLinkUnicast;
  TransportLinkUnicastRx(links::LinkUnicast link, TransportLinkUnicastConfig config)
      : link_(std::move(link)), config_(config) {}

  QError read_error(std::string_view what) const;
  // Cuts [start, start + len) of `buffer` and initializes it as a batch.
  QResult<RBatch> batch_of(std::shared_ptr<RxBuffer> buffer, std::size_t start, std::size_t len,
                           const RxBufferFactory& factory) const;

  links::LinkUnicast link_;
  TransportLinkUnicastConfig config_;
  // Streams only: the buffer of the last read and the bytes of it not handed out yet,
  // [pos_, end_). Touched by the one reading task.
  std::shared_ptr<RxBuffer> pending_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The OpenAck an accepting handshake defers until the transport has taken the link.
class MaybeOpenAck {
 public:
  MaybeOpenAck(TransportLinkUnicastTx link, std::optional<message::OpenAck> open_ack)
      : link_(std::move(link)), open_ack_(std::move(open_ack)) {}

  // Sends the held OpenAck, if any, with priority 255 and never compressed (the opener reads
  // it with its handshake settings). Error: the send's.
  asio::awaitable<QResult<void>> send_open_ack() &&;
  // The public description of the link.
  links::Link link() const;

 private:
  TransportLinkUnicastTx link_;
  std::optional<message::OpenAck> open_ack_;
};

// What a finished handshake hands over: the transport link, the secondary link of a
// mixed-reliability connection, and the OpenAck still to send (accepting side).
struct LinkUnicastWithOpenAck {
  TransportLinkUnicast link;
  std::optional<TransportLinkUnicast> second;
  std::optional<message::OpenAck> open_ack;

  // For a transport that takes the link: the links and the deferred OpenAck.
  std::tuple<TransportLinkUnicast, std::optional<TransportLinkUnicast>, MaybeOpenAck> take() &&;
  // For a failed set-up: the links back, the OpenAck dropped.
  std::pair<TransportLinkUnicast, std::optional<TransportLinkUnicast>> fail() &&;
  // The link's text, then "({OpenAck})" when one is pending.
  std::string to_string() const;
};

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::TransportLinkUnicast> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::TransportLinkUnicast& link, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
  }
};
