// The low-latency framing: one low-latency message per link write, no batch, no header byte,
// no compression. On a byte stream each message follows a 4-byte little-endian count of its
// bytes; on a datagram link the datagram is the message.
// Thread safety: free functions.
#pragma once

#include <qurel/message/transport_message.hpp>
#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qurel::transport {

inline constexpr std::size_t kLowLatencyLenBytes = 4;

// Appends `msg` to `out`, after its 4-byte length when `is_streamed`. Error: "Error serializing
// message {}" with the message's debug form; `out` is then unchanged.
QResult<void> frame_low_latency(std::vector<std::uint8_t>& out, const message::TransportMessageLowLatencyRef& msg,
                                bool is_streamed);

// The length of the next streamed message from its 4 prefix bytes, checked against the
// receive buffer's length (a length equal to it is accepted). Error: "Batch len is invalid.
// Received {} but negotiated max len is {}."
QResult<std::size_t> low_latency_len(std::span<const std::uint8_t, kLowLatencyLenBytes> prefix,
                                     std::size_t buffer_len);

}  // namespace qurel::transport
