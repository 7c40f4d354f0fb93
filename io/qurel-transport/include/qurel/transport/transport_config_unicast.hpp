// TransportConfigUnicast: what a handshake negotiated with one peer. The manager creates a
// transport from it, and a further link of the same peer must bring an equal one. Equality
// compares every field (the initial sequence number too): multilink keys by modulus and
// exponent, shared-memory views by their protocol-id lists in order, names by their bytes.
// Copies are independent values (the multilink key is immutable and may be shared).
// Thread safety: a plain value type.
#pragma once

#include <qurel/crypto/public_key.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/transport/transport_auth_id.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::transport {

struct TransportConfigUnicast {
  protocol::QurelIdProto qid;
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  std::optional<protocol::RegionName> region_name{};
  std::optional<protocol::Bound> bound{};
  protocol::Bits sn_resolution = protocol::Bits::U32;
  std::uint32_t tx_initial_sn = 0;
  bool is_qos = false;
  // Present exactly when multilink was negotiated.
  std::optional<crypto::QPublicKey> multilink{};
  // Present exactly when shared memory was negotiated.
  std::optional<TransportShmConfig> shm{};
  bool is_lowlatency = false;
  // Absent on the opening side.
  establishment::ext::auth::UsrPwdId auth_id{};
  // The patch level (establishment::ext::PatchType).
  std::uint8_t patch = 0;

  friend bool operator==(const TransportConfigUnicast& a, const TransportConfigUnicast& b);
};

// "TransportConfigUnicast { qid: .., whatami: .., region_name: .., bound: .., sn_resolution: ..,
// tx_initial_sn: .., is_qos: .., multilink: .., shm: .., is_lowlatency: .., auth_id: ..,
// patch: .. }".
std::string to_string(const TransportConfigUnicast& config);

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::TransportConfigUnicast> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::TransportConfigUnicast& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::transport::to_string(c), ctx);
  }
};
