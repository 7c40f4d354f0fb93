// Message makers for the transport's tests: Pushes with a payload of a chosen size and QoS,
// and payload bytes that compress well or not at all.
// Thread safety: free functions.
#pragma once

#include <qurel/message/network_message.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/protocol/reliability.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qurel::transport_test {

// Bytes from a fixed pseudo-random sequence: LZ4 cannot shorten them.
std::vector<std::uint8_t> incompressible_bytes(std::size_t n, std::uint32_t seed = 1);

// A Push on "demo/key" whose payload is `payload` (copied).
message::NetworkMessage push_with(std::vector<std::uint8_t> payload,
                                  protocol::Reliability reliability = protocol::Reliability::Reliable,
                                  message::QoSType qos = message::QoSType::default_qos());

// A Push whose payload is `payload_len` bytes of `fill`.
message::NetworkMessage push(std::size_t payload_len,
                             protocol::Reliability reliability = protocol::Reliability::Reliable,
                             message::QoSType qos = message::QoSType::default_qos(), std::uint8_t fill = 0x5A);

// The payload of a Push made by the makers above.
std::vector<std::uint8_t> push_payload(const message::NetworkMessage& msg);

}  // namespace qurel::transport_test
