// Message ids, header flags and extension headers of the transport and scouting messages.
// The layouts are described in doc/wire-transport-messages.md. Transport ids (0x00-0x07) stay
// clear of the network ids (0x19-0x1F): a frame ends at the first header that is not a
// network message.
#pragma once

#include <cstdint>

namespace qurel::codec {

namespace tid {
inline constexpr std::uint8_t kOam = 0x00;
inline constexpr std::uint8_t kInit = 0x01;
inline constexpr std::uint8_t kOpen = 0x02;
inline constexpr std::uint8_t kClose = 0x03;
inline constexpr std::uint8_t kKeepAlive = 0x04;
inline constexpr std::uint8_t kFrame = 0x05;
inline constexpr std::uint8_t kFragment = 0x06;
inline constexpr std::uint8_t kJoin = 0x07;
}  // namespace tid

namespace tflag {
inline constexpr std::uint8_t kX = 0x80;  // extensions follow
// Init, Open: an acknowledgement.
inline constexpr std::uint8_t kA = 0x20;
// Init, Join: resolution and batch size follow.
inline constexpr std::uint8_t kS = 0x40;
// Open: the lease is in seconds.
inline constexpr std::uint8_t kOpenT = 0x40;
// Join: the lease is in seconds (0x40 is S there).
inline constexpr std::uint8_t kJoinT = 0x20;
// Close: the whole session, not only the link.
inline constexpr std::uint8_t kCloseS = 0x20;
// Frame, Fragment: reliable channel; Fragment: more fragments follow.
inline constexpr std::uint8_t kR = 0x20;
inline constexpr std::uint8_t kM = 0x40;
// OAM: the body's encoding in bits 5-6 (0x00 none, 0x20 varint, 0x40 bytes).
inline constexpr std::uint8_t kOamEncodingMask = 0x60;
}  // namespace tflag

// Role and id-length byte of Init, Join and Hello: bits 0-1 the role's wire code, bits 2-3
// zero, bits 4-7 the id length minus one.
inline constexpr std::uint8_t kRoleCodeMask = 0x03;

namespace initext {
inline constexpr std::uint8_t kQos = 0x01;
inline constexpr std::uint8_t kQosLink = 0x21;
inline constexpr std::uint8_t kShm = 0x42;
inline constexpr std::uint8_t kAuth = 0x43;
inline constexpr std::uint8_t kMlink = 0x44;
inline constexpr std::uint8_t kLowLatency = 0x05;
inline constexpr std::uint8_t kCompression = 0x06;
inline constexpr std::uint8_t kPatch = 0x27;
inline constexpr std::uint8_t kRegionName = 0x48;
}  // namespace initext

namespace openext {
inline constexpr std::uint8_t kQos = 0x01;
inline constexpr std::uint8_t kShm = 0x22;
inline constexpr std::uint8_t kAuth = 0x43;
inline constexpr std::uint8_t kMlink = 0x44;     // OpenSyn
inline constexpr std::uint8_t kMlinkAck = 0x04;  // OpenAck
inline constexpr std::uint8_t kLowLatency = 0x05;
inline constexpr std::uint8_t kCompression = 0x06;
inline constexpr std::uint8_t kSouth = 0x27;
}  // namespace openext

// Frame and Fragment: the priority (bits 0-2 of the value), mandatory; absent means Data.
inline constexpr std::uint8_t kFrameExtQos = 0x31;
// Fragment markers; non-mandatory so that peers without them ignore them.
inline constexpr std::uint8_t kFragmentExtFirst = 0x02;
inline constexpr std::uint8_t kFragmentExtDrop = 0x03;

namespace joinext {
inline constexpr std::uint8_t kQos = 0x51;  // 8 x (reliable, best effort) varints, mandatory
inline constexpr std::uint8_t kShm = 0x42;
inline constexpr std::uint8_t kPatch = 0x27;
}  // namespace joinext

inline constexpr std::uint16_t kMaxInitCookieLen = 65535;

namespace scoutid {
inline constexpr std::uint8_t kScout = 0x01;
inline constexpr std::uint8_t kHello = 0x02;
}  // namespace scoutid

namespace scoutflag {
// Scout's role byte: bits 0-2 the asked roles, bit 3 an id follows, bits 4-7 its length - 1.
inline constexpr std::uint8_t kScoutRoleBits = 0x07;
inline constexpr std::uint8_t kScoutI = 0x08;
// Hello: a locator list follows.
inline constexpr std::uint8_t kHelloL = 0x20;
inline constexpr std::uint8_t kX = 0x80;
}  // namespace scoutflag

}  // namespace qurel::codec
