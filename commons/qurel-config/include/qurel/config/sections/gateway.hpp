// The "gateway" section: which remote nodes lie to this node's south, by the preset "auto"
// or by explicit filter sets over their modes, interfaces, ids and region names. The
// section is reached by path only whole.
// Thread safety: plain values.
#pragma once

#include <qurel/config/mode_dependent_value.hpp>
#include <qurel/config/non_empty_vector.hpp>
#include <qurel/config/qurel_id.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/config/sections/acl.hpp>
#include <qurel/protocol/region_name.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace qurel::config {

// A present list of interfaces, ids or region names holds at least one entry.
struct GatewayFiltersConf {
  std::optional<WhatAmIMatcher> modes;
  std::optional<NonEmptyVector<Interface>> interfaces;
  std::optional<NonEmptyVector<QurelId>> qids;
  std::optional<NonEmptyVector<protocol::RegionName>> region_names;
  bool negated = false;

  bool operator==(const GatewayFiltersConf&) const = default;
  static const RecordDesc<GatewayFiltersConf>& record_desc();
};

// Unset filters and an empty filter list are different settings.
struct GatewayExplicitSouthConf {
  std::optional<std::vector<GatewayFiltersConf>> filters;

  bool operator==(const GatewayExplicitSouthConf&) const = default;
  static const RecordDesc<GatewayExplicitSouthConf>& record_desc();
};

enum class GatewayPresetConf : std::uint8_t { Auto };

using GatewaySouthConf = std::variant<GatewayPresetConf, std::vector<GatewayExplicitSouthConf>>;

// No default: an empty array is refused; {} leaves "south" unset.
struct GatewayConf {
  std::optional<GatewaySouthConf> south;

  bool operator==(const GatewayConf&) const = default;
  static const RecordDesc<GatewayConf>& record_desc();
};

}  // namespace qurel::config
