// The "gateway" section: which remote nodes lie to this node's south, by the preset "auto"
// or by explicit filter sets over their modes, interfaces, ids and region names. The
// section is reached by path only whole.
// Thread safety: plain values.
#pragma once

#include <qurel/config/mode_dependent.hpp>
#include <qurel/config/non_empty_vector.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/acl.hpp>
#include <qurel/config/wrappers.hpp>
#include <qurel/protocol/region_name.hpp>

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

namespace codec {

// A region name: a string of 1 to 32 bytes. Errors: "invalid type: {}, expected a string";
// "region names should be non-empty"; "region names should be at most 32 bytes".
struct Region {
  using value_type = protocol::RegionName;
  static std::expected<protocol::RegionName, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, const protocol::RegionName& r) { write_json_string(out, r.as_str()); }
  static nlohmann::json to_json(const protocol::RegionName& r) { return std::string(r.as_str()); }
  static void debug(std::string& out, const protocol::RegionName& r) { String::debug(out, std::string(r.as_str())); }
};

// The preset ("auto", or {auto: null}) or else a list of explicit entries; anything else,
// whatever is wrong inside it, is "data did not match any variant of untagged enum
// GatewaySouthConf".
struct GatewaySouth {
  using value_type = GatewaySouthConf;
  static std::expected<GatewaySouthConf, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, const GatewaySouthConf& s);
  static nlohmann::json to_json(const GatewaySouthConf& s);
  static void debug(std::string& out, const GatewaySouthConf& s);
};

}  // namespace codec

// No default: an empty array is refused; {} leaves "south" unset.
struct GatewayConf {
  std::optional<GatewaySouthConf> south;

  bool operator==(const GatewayConf&) const = default;
  static const RecordDesc<GatewayConf>& record_desc();
};

}  // namespace qurel::config
