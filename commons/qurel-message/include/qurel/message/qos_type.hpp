// QoSType: the one-byte QoS of every network message: bits 0-2 the priority, 0x08 congestion
// control Block, 0x10 express, 0x20 congestion control BlockFirst (neither Block bit: Drop).
// The default byte 0x05 is priority Data, Drop, not express; 0x08 (Control, Block) is what
// the routing core and the session put on the declarations they make.
// Thread safety: a plain value type.
#pragma once

#include <qurel/protocol/congestion_control.hpp>
#include <qurel/protocol/priority.hpp>

#include <fmt/format.h>

#include <cstdint>

namespace qurel::message {

class QoSType {
 public:
  static constexpr std::uint8_t kPriorityMask = 0x07;
  static constexpr std::uint8_t kBlock = protocol::kQosBlockBit;
  static constexpr std::uint8_t kExpress = 0x10;
  static constexpr std::uint8_t kBlockFirst = protocol::kQosBlockFirstBit;

  constexpr QoSType() = default;
  constexpr explicit QoSType(std::uint8_t byte) : byte_(byte) {}
  constexpr QoSType(protocol::Priority priority, protocol::CongestionControl cc, bool express)
      : byte_(static_cast<std::uint8_t>(static_cast<std::uint8_t>(priority) | protocol::congestion_control_qos_bits(cc) |
                                        (express ? kExpress : 0))) {}

  // Priority Data, Drop, not express.
  static constexpr QoSType default_qos() { return QoSType(0x05); }
  // Priority Control, Block, not express: declarations made by routing and sessions.
  static constexpr QoSType declare() { return QoSType(0x08); }

  constexpr std::uint8_t as_u8() const { return byte_; }

  constexpr protocol::Priority priority() const { return static_cast<protocol::Priority>(byte_ & kPriorityMask); }
  constexpr protocol::CongestionControl congestion_control() const { return protocol::congestion_control_from_qos(byte_); }
  constexpr bool is_express() const { return (byte_ & kExpress) != 0; }
  constexpr bool is_block() const { return (byte_ & kBlock) != 0; }
  constexpr bool is_block_first() const { return (byte_ & kBlockFirst) != 0; }

  // Replaces bits 0-2; keeps the others.
  constexpr void set_priority(protocol::Priority p) {
    byte_ = static_cast<std::uint8_t>((byte_ & ~kPriorityMask) | static_cast<std::uint8_t>(p));
  }
  // Clears both Block bits, then sets the one of `cc` (none for Drop).
  constexpr void set_congestion_control(protocol::CongestionControl cc) {
    byte_ = static_cast<std::uint8_t>((byte_ & ~(kBlock | kBlockFirst)) | protocol::congestion_control_qos_bits(cc));
  }
  constexpr void set_express(bool express) {
    byte_ = static_cast<std::uint8_t>(express ? (byte_ | kExpress) : (byte_ & ~kExpress));
  }

  friend constexpr bool operator==(QoSType, QoSType) = default;

 private:
  std::uint8_t byte_ = 0x05;
};

}  // namespace qurel::message

// "QoS { priority: Data, congestion: Drop, express: false }".
template <>
struct fmt::formatter<qurel::message::QoSType> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::message::QoSType q, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("QoS {{ priority: {}, congestion: {}, express: {} }}", q.priority(), q.congestion_control(),
                    q.is_express()),
        ctx);
  }
};
