// The settings shared by every link of a node (transport/link): the link protocols it may
// use, the TLS, TCP and Unix-pipe options, and the transmit and receive settings
// (transport/link/tx and transport/link/rx): sequence-number width, lease, keep-alive count, batch size, the
// per-priority transmission queues with their congestion-control waits, batching and
// allocation mode, the transmit thread count, and the receive buffer, reorder window and
// largest reassembled message. Records of the configuration record mechanism.
// Thread safety: plain values; the processor-count source is process-wide and atomic.
#pragma once

#include <qurel/config/enum_names.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/config/sections/tcp_unixpipe.hpp>
#include <qurel/config/sections/tls.hpp>
#include <qurel/protocol/resolution.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qurel::config {

enum class QueueAllocMode : std::uint8_t { Init, Lazy };

}  // namespace qurel::config

template <>
struct qurel::config::EnumNames<qurel::config::QueueAllocMode> {
  static constexpr std::array<EnumEntry<QueueAllocMode>, 2> entries{{
      {QueueAllocMode::Init, "init", "Init"},
      {QueueAllocMode::Lazy, "lazy", "Lazy"},
  }};
};

namespace qurel::config {

// When a priority queue creates its batch buffers: all at once, or on first need.
struct QueueAllocConf {
  QueueAllocMode mode = QueueAllocMode::Lazy;

  bool operator==(const QueueAllocConf&) const = default;
  static const RecordDesc<QueueAllocConf>& record_desc();
};

// Microseconds a droppable message waits for a free batch, and the most its fragments may
// push that deadline later in all. Negative: no limit.
struct CongestionControlDropConf {
  std::int64_t wait_before_drop = 1000;
  std::int64_t max_wait_before_drop_fragments = 50000;

  bool operator==(const CongestionControlDropConf&) const = default;
  static const RecordDesc<CongestionControlDropConf>& record_desc();
};

// Microseconds a message that must not be dropped waits before the transport gives up.
struct CongestionControlBlockConf {
  std::int64_t wait_before_close = 5000000;

  bool operator==(const CongestionControlBlockConf&) const = default;
  static const RecordDesc<CongestionControlBlockConf>& record_desc();
};

struct CongestionControlConf {
  CongestionControlDropConf drop = {};
  CongestionControlBlockConf block = {};

  bool operator==(const CongestionControlConf&) const = default;
  static const RecordDesc<CongestionControlConf>& record_desc();
};

// Batches in the transmission queue of each priority, Control first.
struct QueueSizeConf {
  static constexpr std::uint64_t kMin = 1;
  static constexpr std::uint64_t kMax = 16;

  std::uint64_t control = 2;
  std::uint64_t real_time = 2;
  std::uint64_t interactive_high = 2;
  std::uint64_t interactive_low = 2;
  std::uint64_t data_high = 2;
  std::uint64_t data = 2;
  std::uint64_t data_low = 2;
  std::uint64_t background = 2;

  // Indexed by priority number (Control 0 .. Background 7).
  std::array<std::uint64_t, 8> as_array() const;
  // Every size within kMin..kMax: the only sizes a transmission pipeline can be built with.
  bool is_valid() const;

  bool operator==(const QueueSizeConf&) const = default;
  static const RecordDesc<QueueSizeConf>& record_desc();
};

struct BatchingConf {
  bool enabled = true;
  std::uint64_t time_limit = 1;  // milliseconds

  bool operator==(const BatchingConf&) const = default;
  static const RecordDesc<BatchingConf>& record_desc();
};

// The transmission queue of every link. `size` is guarded: path insertion refuses sizes
// outside 1..16 on every road ("Predicate rejected value for size"); a whole tree read
// from text is checked by the tree's validation instead.
struct QueueConf {
  QueueSizeConf size = {};
  CongestionControlConf congestion_control = {};
  BatchingConf batching = {};
  QueueAllocConf allocation = {};

  // Stores all eight sizes of `value` when every one is valid and returns the previous
  // eight; otherwise changes nothing and returns `value` as the error.
  std::expected<QueueSizeConf, QueueSizeConf> set_size(QueueSizeConf value);

  bool operator==(const QueueConf&) const = default;
  static const RecordDesc<QueueConf>& record_desc();
};

// Where the default transmit thread count gets the number of configured processors.
// Tests swap it; returns the source it replaces.
using ProcessorCountSource = long (*)();
ProcessorCountSource set_processor_count_source(ProcessorCountSource source);

// 1 + (N - 1) / 4 for N configured processors (N taken as 1 when below 2).
std::uint64_t default_tx_threads();

// Transmit settings of every link. `sequence_number_resolution` is guarded: path
// insertion refuses "64bit" on every road ("Predicate rejected value for
// sequence_number_resolution"). A `keep_alive` of 0 is stored: whoever turns it into a
// keep-alive period must refuse it.
struct LinkTxConf {
  protocol::Bits sequence_number_resolution = protocol::Bits::U32;
  std::uint64_t lease = 10000;  // milliseconds
  std::uint64_t keep_alive = 4;
  std::uint16_t batch_size = 65535;
  QueueConf queue = {};
  std::uint64_t threads = default_tx_threads();

  bool operator==(const LinkTxConf&) const = default;
  static const RecordDesc<LinkTxConf>& record_desc();
};

struct LinkRxConf {
  std::uint64_t buffer_size = 65535;
  std::uint64_t best_effort_reorder_window = 0;
  std::uint64_t max_message_size = 1073741824;

  bool operator==(const LinkRxConf&) const = default;
  static const RecordDesc<LinkRxConf>& record_desc();
};

// What every link of the node shares. `protocols` unset allows every link protocol; names
// that are no link protocol are kept (the transport manager ignores them).
struct TransportLinkConf {
  std::optional<std::vector<std::string>> protocols = {};
  LinkTxConf tx = {};
  LinkRxConf rx = {};
  TLSConf tls = {};
  TcpConf tcp = {};
  UnixPipeConf unixpipe = {};

  bool operator==(const TransportLinkConf&) const = default;
  static const RecordDesc<TransportLinkConf>& record_desc();
};

}  // namespace qurel::config
