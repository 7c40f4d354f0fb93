#include <qurel/config/mode_dependent.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/gateway.hpp>
#include <qurel/config/wrappers.hpp>

#include "sections/section_codecs.hpp"

#include <nlohmann/json.hpp>

namespace qurel::config {

namespace codec {

namespace {

// A set of modes from an array of mode names; written as its names in the order router,
// peer, client.
struct Matcher {
  using value_type = WhatAmIMatcher;
  static std::expected<WhatAmIMatcher, ReadError> read(const J5Value& v, Position) { return read_whatami_matcher(v); }
  static nlohmann::json to_json(const WhatAmIMatcher& m) {
    nlohmann::json out = nlohmann::json::array();
    for (WhatAmI w : m.roles()) out.push_back(std::string(protocol::whatami_to_str(w)));
    return out;
  }
  static void write(std::string& out, const WhatAmIMatcher& m) { out += dump_json(to_json(m)); }
  static void debug(std::string& out, const WhatAmIMatcher& m) { out += fmt::format("{}", m); }
};

using ExplicitList = List<Record<GatewayExplicitSouthConf>>;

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

bool is_preset(const J5Value& v) {
  if (v.kind == J5Kind::string) return v.text == "auto";
  return v.kind == J5Kind::object && v.members.size() == 1 && v.members.front().key == "auto" &&
         v.members.front().value.is_null();
}

}  // namespace

std::expected<protocol::RegionName, ReadError> Region::read(const J5Value& v, Position ctx) {
  auto s = String::read(v, ctx);
  if (!s) return std::unexpected(std::move(s.error()));
  auto r = protocol::RegionName::try_from(std::move(*s));
  if (!r) return std::unexpected(ReadError(r.error().message(), v.pos));
  return std::move(*r);
}

std::expected<GatewaySouthConf, ReadError> GatewaySouth::read(const J5Value& v, Position ctx) {
  if (is_preset(v)) return GatewayPresetConf::Auto;
  // The explicit form's own errors are dropped: the value fits neither form.
  if (auto list = ExplicitList::read(v, ctx)) return std::move(*list);
  return std::unexpected(ReadError("data did not match any variant of untagged enum GatewaySouthConf", v.pos));
}

void GatewaySouth::write(std::string& out, const GatewaySouthConf& s) {
  if (std::holds_alternative<GatewayPresetConf>(s)) {
    out += "\"auto\"";
  } else {
    ExplicitList::write(out, std::get<1>(s));
  }
}

nlohmann::json GatewaySouth::to_json(const GatewaySouthConf& s) {
  if (std::holds_alternative<GatewayPresetConf>(s)) return "auto";
  return ExplicitList::to_json(std::get<1>(s));
}

void GatewaySouth::debug(std::string& out, const GatewaySouthConf& s) {
  if (std::holds_alternative<GatewayPresetConf>(s)) {
    out += "Preset(Auto)";
    return;
  }
  out += "Explicit(";
  ExplicitList::debug(out, std::get<1>(s));
  out += ')';
}

}  // namespace codec

const RecordDesc<GatewayFiltersConf>& GatewayFiltersConf::record_desc() {
  using R = GatewayFiltersConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("GatewayFiltersConf", Defaults::yes)
          .field<&R::modes, codec::Optional<codec::Matcher>>("modes")
          .field<&R::interfaces, codec::Optional<codec::NonEmptyList<codec::Name<Interface>>>>("interfaces")
          .field<&R::qids, codec::Optional<codec::NonEmptyList<codec::Id>>>("qids")
          .field<&R::region_names, codec::Optional<codec::NonEmptyList<codec::Region>>>("region_names")
          .field<&R::negated, codec::Bool>("negated"));
  return d;
}

const RecordDesc<GatewayExplicitSouthConf>& GatewayExplicitSouthConf::record_desc() {
  using R = GatewayExplicitSouthConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("GatewayExplicitSouthConf", Defaults::yes)
          .field<&R::filters, codec::Optional<codec::List<codec::Record<GatewayFiltersConf>>>>("filters"));
  return d;
}

const RecordDesc<GatewayConf>& GatewayConf::record_desc() {
  using R = GatewayConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("GatewayConf", Defaults::no)
                          .field<&R::south, codec::Optional<codec::GatewaySouth>>("south", {.path_leaf = true}));
  return d;
}

}  // namespace qurel::config
