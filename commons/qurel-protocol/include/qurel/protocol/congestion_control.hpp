// CongestionControl: what a publication does when the transmission queue is full: Drop (0),
// Block (1) or BlockFirst (2). In the QoS byte Block is bit 0x08 and BlockFirst bit 0x20.
// Thread safety: a plain value type.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace qurel::protocol {

enum class CongestionControl : std::uint8_t { Drop = 0, Block = 1, BlockFirst = 2 };

inline constexpr std::uint8_t kQosBlockBit = 0x08;
inline constexpr std::uint8_t kQosBlockFirstBit = 0x20;

// Block when 0x08 is set (even if 0x20 is set too), else BlockFirst when 0x20, else Drop.
constexpr CongestionControl congestion_control_from_qos(std::uint8_t qos) {
  if ((qos & kQosBlockBit) != 0) {
    return CongestionControl::Block;
  }
  if ((qos & kQosBlockFirstBit) != 0) {
    return CongestionControl::BlockFirst;
  }
  return CongestionControl::Drop;
}

// The QoS bit of `cc` (0 for Drop).
constexpr std::uint8_t congestion_control_qos_bits(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Block:
      return kQosBlockBit;
    case CongestionControl::BlockFirst:
      return kQosBlockFirstBit;
    case CongestionControl::Drop:
      break;
  }
  return 0;
}

// "Drop", "Block" or "BlockFirst".
std::string_view congestion_control_name(CongestionControl cc);

}  // namespace qurel::protocol

template <>
struct fmt::formatter<qurel::protocol::CongestionControl> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::CongestionControl cc, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::protocol::congestion_control_name(cc), ctx);
  }
};
