// Message ids and header flags of the network, declaration and data messages.
// Network ids sit at the top of the 5-bit id space (0x19-0x1F), away from the transport ids
// (0x00-0x07): inside a frame, the first bytes whose id is not a network id end the frame.
// Declaration ids (0x00-0x07, DeclareFinal 0x1A) and data ids (0x01-0x05) only appear nested
// inside a Declare, Push, Request or Response, so they may reuse small values.
#pragma once

#include <cstdint>

namespace qurel::codec {

namespace netid {
inline constexpr std::uint8_t kInterest = 0x19;
inline constexpr std::uint8_t kResponseFinal = 0x1A;
inline constexpr std::uint8_t kResponse = 0x1B;
inline constexpr std::uint8_t kRequest = 0x1C;
inline constexpr std::uint8_t kPush = 0x1D;
inline constexpr std::uint8_t kDeclare = 0x1E;
inline constexpr std::uint8_t kOam = 0x1F;
}  // namespace netid

namespace declid {
inline constexpr std::uint8_t kDeclareKeyExpr = 0x00;
inline constexpr std::uint8_t kUndeclareKeyExpr = 0x01;
inline constexpr std::uint8_t kDeclareSubscriber = 0x02;
inline constexpr std::uint8_t kUndeclareSubscriber = 0x03;
inline constexpr std::uint8_t kDeclareQueryable = 0x04;
inline constexpr std::uint8_t kUndeclareQueryable = 0x05;
inline constexpr std::uint8_t kDeclareToken = 0x06;
inline constexpr std::uint8_t kUndeclareToken = 0x07;
inline constexpr std::uint8_t kDeclareFinal = 0x1A;
}  // namespace declid

namespace dataid {
inline constexpr std::uint8_t kPut = 0x01;
inline constexpr std::uint8_t kDel = 0x02;
inline constexpr std::uint8_t kQuery = 0x03;
inline constexpr std::uint8_t kReply = 0x04;
inline constexpr std::uint8_t kErr = 0x05;
}  // namespace dataid

// Header flags. N and M describe the wire expression that follows (N: a suffix is present;
// M: the mapping is Sender); the same two bits carry them in an Interest's options byte.
namespace netflag {
inline constexpr std::uint8_t kN = 0x20;
inline constexpr std::uint8_t kM = 0x40;
inline constexpr std::uint8_t kX = 0x80;
// Interest: the mode in bits 5-6; options byte bit R: a wire expression follows.
inline constexpr std::uint8_t kInterestModeShift = 5;
inline constexpr std::uint8_t kInterestModeMask = 0x60;
inline constexpr std::uint8_t kInterestR = 0x10;
// Declare: an interest id follows.
inline constexpr std::uint8_t kDeclareI = 0x20;
// Oam: the body's encoding in bits 5-6 (the extension encodings).
inline constexpr std::uint8_t kOamEncodingMask = 0x60;
// Put, Del: T a timestamp follows; Put, Err: E an encoding follows.
inline constexpr std::uint8_t kT = 0x20;
inline constexpr std::uint8_t kE = 0x40;
// Query, Reply: C a consolidation byte follows; Query: P parameters follow.
inline constexpr std::uint8_t kC = 0x20;
inline constexpr std::uint8_t kP = 0x40;
}  // namespace netflag

// Extension headers (id | mandatory | encoding).
namespace netext {
inline constexpr std::uint8_t kQos = 0x31;
inline constexpr std::uint8_t kTstamp = 0x42;
inline constexpr std::uint8_t kNodeId = 0x33;
inline constexpr std::uint8_t kTarget = 0x24;
inline constexpr std::uint8_t kBudget = 0x25;
inline constexpr std::uint8_t kTimeout = 0x26;
inline constexpr std::uint8_t kRespId = 0x43;
inline constexpr std::uint8_t kInfo = 0x21;
inline constexpr std::uint8_t kWireExpr = 0x4F;
inline constexpr std::uint8_t kSourceInfo = 0x41;
inline constexpr std::uint8_t kShm = 0x12;
inline constexpr std::uint8_t kAttachment = 0x43;
inline constexpr std::uint8_t kQueryBody = 0x44;
// ext_wire_expr body flags.
inline constexpr std::uint8_t kWireExprN = 0x01;
inline constexpr std::uint8_t kWireExprM = 0x02;
}  // namespace netext

// Payload slice kinds in a shared-memory payload's slice list.
inline constexpr std::uint8_t kSliceKindRaw = 0;
inline constexpr std::uint8_t kSliceKindShm = 1;

// True for the ids of the messages a frame may hold.
constexpr bool is_network_message_id(std::uint8_t id) { return id >= netid::kInterest && id <= netid::kOam; }

}  // namespace qurel::codec
