// The group link of a multicast transport with its batch settings (TransportLinkMulticast),
// its transmit half, which finalizes and writes one batch per datagram, and its receive half,
// which reads one datagram as a batch together with its sender. Batches on a group are never
// streamed and never larger than kMulticastMaxBatchSize.
// Thread safety: copies share the link. A transmit half is used by one writer at a time (the
// transmit task), a receive half by one reader (the receive task).
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/buffers/bbuf.hpp>
#include <qurel/links/link_multicast.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/rx_buffer.hpp>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::transport {

// The largest batch a group carries, whatever the link's MTU and the configured batch size.
inline constexpr std::uint16_t kMulticastMaxBatchSize = 8192;

class TransportLinkMulticastTx;
class TransportLinkMulticastRx;

class TransportLinkMulticast {
 public:
  // The batch mtu becomes the smaller of `config.mtu` and the link's MTU; never streamed.
  static TransportLinkMulticast create(links::LinkMulticast link, BatchConfig config);

  const links::LinkMulticast& link() const { return link_; }
  const BatchConfig& config() const { return config_; }

  // A transmit half; with compression it owns a support buffer of floor(mtu x 1.1) + 20 bytes.
  TransportLinkMulticastTx tx() const;
  TransportLinkMulticastRx rx() const;

  // The link's "{src} => {group}".
  std::string to_string() const { return link_.to_string(); }

 private:
  TransportLinkMulticast(links::LinkMulticast link, BatchConfig config) : link_(std::move(link)), config_(config) {}

  links::LinkMulticast link_;
  BatchConfig config_;
};

class TransportLinkMulticastTx {
 public:
  explicit TransportLinkMulticastTx(TransportLinkMulticast inner);

  // Finalizes `batch` and writes it as one datagram. Errors: "Write error on link: {}" (the
  // batch does not finalize); "Invalid buffer finalization" (compressed bytes without a
  // support buffer); the link's write error, unchanged. `batch` must outlive the call.
  asio::awaitable<QResult<void>> send_batch(WBatch& batch);
  // `msg` in a fresh batch of its own; the length of the encoded message. Errors: "Write
  // error on link: {}" (it does not fit or encode); send_batch's.
  asio::awaitable<QResult<std::size_t>> send(const message::TransportMessage& msg);

  const TransportLinkMulticast& link() const { return inner_; }
  std::string to_string() const { return inner_.to_string(); }

 private:
  QError write_error() const;

  TransportLinkMulticast inner_;
  std::optional<buffers::BBuf> buffer_;
};

// The kind of recv_batch's "Read error from link: {}" error: the datagram was read but its
// bytes do not form a batch. Outside input, unlike a failing link.
struct MulticastUnreadableBatch {};

// One datagram read from the group: the batch (not yet decoded) and its sender.
struct MulticastBatch {
  RBatch batch;
  protocol::Locator from;
};

class TransportLinkMulticastRx {
 public:
  explicit TransportLinkMulticastRx(TransportLinkMulticast inner) : inner_(std::move(inner)) {}

  // Reads the next datagram into a buffer from `factory` and initializes it as a batch.
  // Errors: the link's read error, unchanged; "Read error from link: {}" (of kind
  // MulticastUnreadableBatch) when the bytes do not form a batch. Cancellation: safe, nothing is consumed that a later read would get.
  asio::awaitable<QResult<MulticastBatch>> recv_batch(const RxBufferFactory& factory);

  const TransportLinkMulticast& link() const { return inner_; }
  std::string to_string() const { return inner_.to_string(); }

 private:
  TransportLinkMulticast inner_;
};

// What the transmit task of a group is given by start_tx (the receive task gets batch_size).
struct MulticastLinkTaskConfig {
  std::chrono::milliseconds lease{10'000};
  std::chrono::milliseconds join_interval{2'500};
  protocol::QurelIdProto qid;
  // min(link MTU, configured batch size, kMulticastMaxBatchSize).
  std::uint16_t batch_size = kMulticastMaxBatchSize;
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  // The frame sequence-number width the generators use.
  protocol::Bits sn_resolution = protocol::Bits::U32;
  // The whole configured resolution byte, announced in the Join.
  protocol::Resolution resolution{};
  std::uint8_t version = message::kProtocolVersion;
};

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::TransportLinkMulticast> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::TransportLinkMulticast& link, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
  }
};
