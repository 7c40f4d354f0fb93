// Oam: an operations-and-management network message: its id (1 = link-state list), QoS byte,
// optional timestamp and a body that is nothing, one 64-bit value or a byte buffer. The body
// can be taken out, leaving the message with none.
// Thread safety: a value type.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace qurel::message {

using OamId = std::uint16_t;

inline constexpr OamId kOamLinkStateId = 1;

using OamBody = std::variant<std::monostate, std::uint64_t, buffers::QBuf>;

struct Oam {
  OamId id = 0;
  QoSType ext_qos;
  std::optional<protocol::Timestamp> ext_tstamp;
  OamBody body;

  // Moves the body out and leaves none behind.
  OamBody take_body() { return std::exchange(body, OamBody{}); }

  friend bool operator==(const Oam&, const Oam&) = default;
};

}  // namespace qurel::message
