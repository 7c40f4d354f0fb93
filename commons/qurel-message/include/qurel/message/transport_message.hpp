// Transport messages: the handshake (InitSyn, InitAck, OpenSyn, OpenAck), Close, KeepAlive,
// Frame, Fragment, Join and the transport OAM, gathered in TransportMessage; and the
// low-latency message (a network message alone, a Close or a KeepAlive).
// Extension slots are typed by their body: ExtUnit (none), ExtQ64 (one value), ExtQBuf (bytes);
// an absent slot is an empty optional. Byte fields (cookies, payloads) share the received
// buffer. Display forms are for trace and debug log lines.
// Thread safety: value types.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/oam.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qurel::message {

inline constexpr std::uint8_t kProtocolVersion = 9;
inline constexpr std::uint16_t kDefaultBatchSize = 65535;

struct ExtUnit {
  friend bool operator==(const ExtUnit&, const ExtUnit&) = default;
};
struct ExtQ64 {
  std::uint64_t value = 0;
  friend bool operator==(const ExtQ64&, const ExtQ64&) = default;
};
struct ExtQBuf {
  buffers::QBuf value{};
  friend bool operator==(const ExtQBuf&, const ExtQBuf&) = default;
};

// The next sequence number of a channel pair (reliable and best effort).
struct PrioritySn {
  std::uint32_t reliable = 0;
  std::uint32_t best_effort = 0;
  friend bool operator==(const PrioritySn&, const PrioritySn&) = default;
};

struct InitSyn {
  std::uint8_t version = kProtocolVersion;
  protocol::WhatAmI whatami = protocol::kDefaultWhatAmI;
  protocol::QurelIdProto qid;
  protocol::Resolution resolution{};
  std::uint16_t batch_size = kDefaultBatchSize;
  std::optional<ExtUnit> ext_qos{};
  std::optional<ExtQ64> ext_qos_link{};
  std::optional<ExtQBuf> ext_shm{};
  std::optional<ExtQBuf> ext_auth{};
  std::optional<ExtQBuf> ext_mlink{};
  std::optional<ExtUnit> ext_lowlatency{};
  std::optional<ExtUnit> ext_compression{};
  std::optional<ExtQ64> ext_patch{};  // at most 0xFF
  std::optional<ExtQBuf> ext_region_name{};
  friend bool operator==(const InitSyn&, const InitSyn&) = default;
};

// InitSyn's fields plus the sealed cookie (at most 65535 bytes).
struct InitAck {
  std::uint8_t version = kProtocolVersion;
  protocol::WhatAmI whatami = protocol::kDefaultWhatAmI;
  protocol::QurelIdProto qid;
  protocol::Resolution resolution{};
  std::uint16_t batch_size = kDefaultBatchSize;
  buffers::QSlice cookie{};
  std::optional<ExtUnit> ext_qos{};
  std::optional<ExtQ64> ext_qos_link{};
  std::optional<ExtQBuf> ext_shm{};
  std::optional<ExtQBuf> ext_auth{};
  std::optional<ExtQBuf> ext_mlink{};
  std::optional<ExtUnit> ext_lowlatency{};
  std::optional<ExtUnit> ext_compression{};
  std::optional<ExtQ64> ext_patch{};  // at most 0xFF
  std::optional<ExtQBuf> ext_region_name{};
  friend bool operator==(const InitAck&, const InitAck&) = default;
};

inline constexpr std::size_t kMaxCookieLen = 65535;

struct OpenSyn {
  std::chrono::nanoseconds lease{0};
  std::uint32_t initial_sn = 0;
  buffers::QSlice cookie{};
  std::optional<ExtUnit> ext_qos{};
  std::optional<ExtQ64> ext_shm{};
  std::optional<ExtQBuf> ext_auth{};
  std::optional<ExtQBuf> ext_mlink{};
  std::optional<ExtUnit> ext_lowlatency{};
  std::optional<ExtUnit> ext_compression{};
  std::optional<ExtQ64> ext_south{};  // low 8 bits kept: 0 North, 1 South
  friend bool operator==(const OpenSyn&, const OpenSyn&) = default;
};

struct OpenAck {
  std::chrono::nanoseconds lease{0};
  std::uint32_t initial_sn = 0;
  std::optional<ExtUnit> ext_qos{};
  std::optional<ExtQ64> ext_shm{};
  std::optional<ExtQBuf> ext_auth{};
  std::optional<ExtUnit> ext_mlink{};
  std::optional<ExtUnit> ext_lowlatency{};
  std::optional<ExtUnit> ext_compression{};
  std::optional<ExtQ64> ext_south{};  // low 8 bits kept: 0 North, 1 South
  friend bool operator==(const OpenAck&, const OpenAck&) = default;
};

// The Bound an ext_south value names. Error (kind InvalidBoundError) for a value other than 0
// or 1 in its low 8 bits.
QResult<protocol::Bound> south_bound(const ExtQ64& ext_south);

namespace close_reason {
inline constexpr std::uint8_t kGeneric = 0;
inline constexpr std::uint8_t kUnsupported = 1;
inline constexpr std::uint8_t kInvalid = 2;
inline constexpr std::uint8_t kMaxSessions = 3;
inline constexpr std::uint8_t kMaxLinks = 4;
inline constexpr std::uint8_t kExpired = 5;
inline constexpr std::uint8_t kUnresponsive = 6;
inline constexpr std::uint8_t kConnectionToSelf = 7;
}  // namespace close_reason

// "GENERIC" ... "CONNECTION_TO_SELF"; "UNKNOWN" for a code above 7.
std::string_view close_reason_name(std::uint8_t reason);

struct Close {
  std::uint8_t reason = close_reason::kGeneric;
  bool session = false;  // close the whole transport, not just the link
  friend bool operator==(const Close&, const Close&) = default;
};

struct KeepAlive {
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};

struct FrameHeader {
  protocol::Reliability reliability = protocol::Reliability::Reliable;
  std::uint32_t sn = 0;
  protocol::Priority ext_qos = protocol::Priority::Data;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// A Frame with its network messages decoded (the whole-message form; receivers on the hot
// path read frames lazily with the codec's FrameReader).
struct Frame {
  protocol::Reliability reliability = protocol::Reliability::Reliable;
  std::uint32_t sn = 0;
  protocol::Priority ext_qos = protocol::Priority::Data;
  std::vector<NetworkMessage> payload{};
  FrameHeader header() const { return {reliability, sn, ext_qos}; }
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct FragmentHeader {
  protocol::Reliability reliability = protocol::Reliability::Reliable;
  bool more = false;
  std::uint32_t sn = 0;
  protocol::Priority ext_qos = protocol::Priority::Data;
  bool ext_first = false;  // first fragment of a message
  bool ext_drop = false;   // discard the message being reassembled
  friend bool operator==(const FragmentHeader&, const FragmentHeader&) = default;
};

// A Fragment; its payload runs to the end of the batch on the wire.
struct Fragment {
  protocol::Reliability reliability = protocol::Reliability::Reliable;
  bool more = false;
  std::uint32_t sn = 0;
  protocol::Priority ext_qos = protocol::Priority::Data;
  bool ext_first = false;
  bool ext_drop = false;
  buffers::QSlice payload{};
  FragmentHeader header() const { return {reliability, more, sn, ext_qos, ext_first, ext_drop}; }
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

struct Join {
  std::uint8_t version = kProtocolVersion;
  protocol::WhatAmI whatami = protocol::kDefaultWhatAmI;
  protocol::QurelIdProto qid;
  protocol::Resolution resolution{};
  std::uint16_t batch_size = kDefaultBatchSize;
  std::chrono::nanoseconds lease{0};
  PrioritySn next_sn{};
  std::optional<std::array<PrioritySn, protocol::kPriorityCount>> ext_qos{};  // Control first
  std::optional<ExtQBuf> ext_shm{};
  std::uint8_t ext_patch = 0;  // 0: absent on the wire
  friend bool operator==(const Join&, const Join&) = default;
};

// The transport-level OAM: an id and a body (none, a value or bytes).
struct TransportOam {
  OamId id = 0;
  OamBody body{};
  friend bool operator==(const TransportOam&, const TransportOam&) = default;
};

using TransportBody =
    std::variant<InitSyn, InitAck, OpenSyn, OpenAck, Close, KeepAlive, Frame, Fragment, Join, TransportOam>;

struct TransportMessage {
  TransportBody body;
  friend bool operator==(const TransportMessage&, const TransportMessage&) = default;
};

// Read from a low-latency link: one message per length-delimited unit.
struct TransportMessageLowLatency {
  std::variant<NetworkMessage, Close, KeepAlive> body{};
  friend bool operator==(const TransportMessageLowLatency&, const TransportMessageLowLatency&) = default;
};

// Borrowed form for writing; the network message must outlive it.
struct TransportMessageLowLatencyRef {
  std::variant<NetworkMessageRef, Close, KeepAlive> body;
};

// Debug forms, e.g. "Close { reason: EXPIRED, session: true }".
std::string to_string(const InitSyn& m);
std::string to_string(const InitAck& m);
std::string to_string(const OpenSyn& m);
std::string to_string(const OpenAck& m);
std::string to_string(const Close& m);
std::string to_string(const KeepAlive& m);
std::string to_string(const FrameHeader& m);
std::string to_string(const Frame& m);
std::string to_string(const FragmentHeader& m);
std::string to_string(const Fragment& m);
std::string to_string(const Join& m);
std::string to_string(const TransportOam& m);
std::string to_string(const TransportMessage& m);
std::string to_string(const TransportMessageLowLatency& m);
std::string to_string(const TransportMessageLowLatencyRef& m);

}  // namespace qurel::message

#define QUREL_TRANSPORT_FORMATTER(T)                                                   \
  template <>                                                                          \
  struct fmt::formatter<qurel::message::T> : fmt::formatter<std::string_view> {       \
    template <class FormatContext>                                                     \
    auto format(const qurel::message::T& m, FormatContext& ctx) const {               \
      return fmt::formatter<std::string_view>::format(qurel::message::to_string(m), ctx); \
    }                                                                                  \
  };
QUREL_TRANSPORT_FORMATTER(InitSyn)
QUREL_TRANSPORT_FORMATTER(InitAck)
QUREL_TRANSPORT_FORMATTER(OpenSyn)
QUREL_TRANSPORT_FORMATTER(OpenAck)
QUREL_TRANSPORT_FORMATTER(Close)
QUREL_TRANSPORT_FORMATTER(KeepAlive)
QUREL_TRANSPORT_FORMATTER(FrameHeader)
QUREL_TRANSPORT_FORMATTER(Frame)
QUREL_TRANSPORT_FORMATTER(FragmentHeader)
QUREL_TRANSPORT_FORMATTER(Fragment)
QUREL_TRANSPORT_FORMATTER(Join)
QUREL_TRANSPORT_FORMATTER(TransportOam)
QUREL_TRANSPORT_FORMATTER(TransportMessage)
QUREL_TRANSPORT_FORMATTER(TransportMessageLowLatency)
QUREL_TRANSPORT_FORMATTER(TransportMessageLowLatencyRef)
#undef QUREL_TRANSPORT_FORMATTER
