#include <qurel/transport_test/messages.hpp>

#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/push.hpp>

#include <utility>
#include <variant>

namespace qurel::transport_test {

std::vector<std::uint8_t> incompressible_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    // xorshift32
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

message::NetworkMessage push_with(std::vector<std::uint8_t> payload, protocol::Reliability reliability,
                                  message::QoSType qos) {
  message::Put put;
  put.payload = buffers::QBuf::copy_of(payload);
  message::Push p{message::WireExpr::from_key("demo/key"), qos, std::nullopt, message::NodeIdType{}, std::move(put)};
  return message::NetworkMessage{std::move(p), reliability};
}

message::NetworkMessage push(std::size_t payload_len, protocol::Reliability reliability, message::QoSType qos,
                             std::uint8_t fill) {
  return push_with(std::vector<std::uint8_t>(payload_len, fill), reliability, qos);
}

std::vector<std::uint8_t> push_payload(const message::NetworkMessage& msg) {
  const auto* p = std::get_if<message::Push>(&msg.body);
  if (p == nullptr) return {};
  const auto* put = std::get_if<message::Put>(&p->payload);
  if (put == nullptr) return {};
  return put->payload.to_vec();
}

}  // namespace qurel::transport_test
