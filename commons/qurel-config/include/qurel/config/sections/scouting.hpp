// The "scouting" section: how a node discovers others (UDP multicast and gossip) and which
// discovered nodes it connects to on its own. Every setting is optional and unset by
// default; the runtime and the routing strategies apply their own values for unset ones.
// Thread safety: plain values.
#pragma once

#include <qurel/config/mode_dependent_value.hpp>
#include <qurel/config/record_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::config {

// An IP address with a port, as a multicast group is named ("224.0.0.224:7446",
// "[ff02::1]:7446"). Kept as address bytes so equal addresses compare equal.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first four hold an IPv4 address
  std::uint16_t port = 0;

  // Dotted IPv4 or bracketed IPv6, a colon and a decimal port; nothing otherwise.
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

struct ScoutingMulticastConf {
  std::optional<bool> enabled;
  std::optional<SocketAddress> address;
  std::optional<std::string> interface;
  std::optional<std::uint32_t> ttl;
  std::optional<ModeDependentValue<WhatAmIMatcher>> autoconnect;
  std::optional<StrategyValue> autoconnect_strategy;
  std::optional<ModeDependentValue<bool>> listen;

  bool operator==(const ScoutingMulticastConf&) const = default;
  static const RecordDesc<ScoutingMulticastConf>& record_desc();
};

// A gossip target holding the client role is stored; the routing strategy refuses it.
struct GossipConf {
  std::optional<bool> enabled;
  std::optional<bool> multihop;
  std::optional<ModeDependentValue<WhatAmIMatcher>> target;
  std::optional<ModeDependentValue<WhatAmIMatcher>> autoconnect;
  std::optional<StrategyValue> autoconnect_strategy;

  bool operator==(const GossipConf&) const = default;
  static const RecordDesc<GossipConf>& record_desc();
};

struct ScoutingConf {
  std::optional<std::uint64_t> timeout;  // milliseconds
  std::optional<std::uint64_t> delay;    // milliseconds
  ScoutingMulticastConf multicast = {};
  GossipConf gossip = {};

  bool operator==(const ScoutingConf&) const = default;
  static const RecordDesc<ScoutingConf>& record_desc();
};

}  // namespace qurel::config
