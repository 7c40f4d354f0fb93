#include <qurel/transport/internal/unicast/establishment/compute_sn.hpp>

#include <qurel/crypto/shake128.hpp>

#include <array>

namespace qurel::transport::establishment {

QResult<std::uint32_t> compute_sn(const protocol::QurelIdProto& own, const protocol::QurelIdProto& peer,
                                  protocol::Resolution resolution) {
  std::array<std::uint8_t, 4> out{};
  QTRY(crypto::shake128({own.significant_bytes(), peer.significant_bytes()}, out));
  const std::uint32_t sn = std::uint32_t{out[0]} | (std::uint32_t{out[1]} << 8) | (std::uint32_t{out[2]} << 16) |
                           (std::uint32_t{out[3]} << 24);
  return sn & protocol::bits_mask(resolution.get(protocol::Resolution::Field::FrameSN));
}

}  // namespace qurel::transport::establishment
