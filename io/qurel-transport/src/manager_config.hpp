// The settings the transport manager fixes when it is built and every transport reads:
// TransportManagerConfig (with its unicast part, TransportManagerConfigUnicast, and its multicast
// part, MulticastTransportSettings). The member
// defaults are those of the manager's builder. Shared read-only once built.
// Thread safety: immutable after construction.
#pragma once

#include <qurel/config/sections/transport_link.hpp>
#include <qurel/links/link_kind.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "multicast/settings.hpp"

namespace qurel::transport {

class TransportEventHandler;
struct TransmissionPipelineConf;
struct BatchConfig;

struct TransportManagerConfigUnicast {
  std::chrono::milliseconds lease{10'000};
  // Keep-alives per lease; the manager refuses 0 when it is built.
  std::uint32_t keep_alive = 4;
  std::chrono::milliseconds open_timeout{10'000};
  std::chrono::milliseconds accept_timeout{10'000};
  std::size_t accept_pending = 100;
  // The percentage of accept_pending that the handshakes of one source may hold.
  std::size_t accept_source_share = 10;
  std::size_t max_sessions = 1000;
  std::size_t max_links = 1;
  bool is_qos = true;
  bool is_lowlatency = false;
  bool is_compression = false;
};

struct TransportManagerConfig {
  std::uint8_t version = 9;
  protocol::QurelIdProto qid = protocol::QurelIdProto::rand();
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  // 32-bit frame sequence numbers and request ids.
  protocol::Resolution resolution = protocol::Resolution::from_u8(0x0A);
  std::uint16_t batch_size = 65535;
  bool batching = true;
  std::chrono::nanoseconds batching_time_limit{std::chrono::milliseconds(1)};
  // The wait before dropping a message, and the longer cap for a fragmented one.
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> wait_before_drop{std::chrono::milliseconds(1),
                                                                                  std::chrono::milliseconds(50)};
  std::chrono::nanoseconds wait_before_close{std::chrono::seconds(5)};
  std::array<std::size_t, protocol::kPriorityCount> queue_size{2, 2, 2, 2, 2, 2, 2, 2};
  config::QueueAllocMode queue_alloc_mode = config::QueueAllocMode::Lazy;
  std::size_t rx_buffer_size = 65535;
  std::size_t max_message_size = 1'073'741'824;
  std::size_t best_effort_reorder_window = 0;
  std::size_t tx_threads = 1;
  TransportManagerConfigUnicast unicast{};
  MulticastTransportSettings multicast{};
  std::map<links::LinkKind, std::string> link_configs{};
  std::vector<links::LinkKind> protocols{};
  std::optional<std::string> region_name{};
  std::shared_ptr<BoundCallback> bound_callback{};
  std::shared_ptr<TransportEventHandler> handler{};
  // A thread whose push leaves a batch ready writes it itself when the link's writer is idle,
  // and wakes the write loop only for what it cannot write without waiting. Not read from
  // configuration files: a knob for tests and benchmarks, which compare both paths.
  bool caller_writes = true;

  // The frame sequence-number width of `resolution`.
  protocol::Bits frame_resolution() const;
  // The pipeline settings of a link with `batch`.
  TransmissionPipelineConf pipeline_conf(const BatchConfig& batch) const;
};

}  // namespace qurel::transport
