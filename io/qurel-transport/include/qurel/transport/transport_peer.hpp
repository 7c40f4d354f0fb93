// TransportPeer: what the layers above know of the peer of a transport: its id and role,
// whether QoS and shared memory were negotiated, its region name and its links, in the
// transport's link order. Multicast transports describe each peer they learnt the same way.
// Debug form: "TransportPeer { qid: .., whatami: .., is_qos: .., links: [..], is_shm: ..,
// region_name: .. }".
// Thread safety: a plain value type.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/protocol/whatami.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::transport {

struct TransportPeer {
  protocol::QurelIdProto qid;
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  bool is_qos = false;
  std::vector<links::Link> links{};
  bool is_shm = false;
  std::optional<protocol::RegionName> region_name{};

  friend bool operator==(const TransportPeer&, const TransportPeer&) = default;
};

std::string to_string(const TransportPeer& peer);

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::TransportPeer> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::TransportPeer& p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::transport::to_string(p), ctx);
  }
};
