// compute_sn: the first sequence number a side of a new transport sends, derived from the two
// node ids so that both sides can tell it without sending it twice, and so that the two
// directions start apart: each side passes its own id first. The same pair of nodes always
// starts from the same numbers.
// Pure; callable from any thread.
#pragma once

#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>

namespace qurel::transport::establishment {

// The first 4 bytes of SHAKE128 over the significant bytes of `own` then `peer`, read
// little-endian and cut to the frame sequence-number width of `resolution` (8-bit: 0x7F,
// 16-bit: 0x3FFF, 32-bit: 0x0FFFFFFF, 64-bit: 0xFFFFFFFF).
// Errors: OpenSSL could not run the hash; the handshake step fails and the link is closed.
QResult<std::uint32_t> compute_sn(const protocol::QurelIdProto& own, const protocol::QurelIdProto& peer,
                                  protocol::Resolution resolution);

}  // namespace qurel::transport::establishment
