// The root record's descriptor and reader: the 23 keys in their declared order, and the
// codecs of the values the root reads itself (mode, namespace, plugins).
#include <qurel/config/config.hpp>
#include <qurel/config/config_names.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/wrappers.hpp>

#include "sections/section_codecs.hpp"

namespace qurel::config {

namespace codec {

namespace {

namespace names = config_names;

// A node role: exactly "router", "peer" or "client".
struct Mode {
  using value_type = protocol::WhatAmI;
  static std::expected<protocol::WhatAmI, ReadError> read(const J5Value& v, Position) {
    if (v.kind != J5Kind::string) return std::unexpected(invalid_type(v, names::kWhatAmIExpectation));
    auto w = protocol::whatami_from_str(v.text);
    if (!w) return std::unexpected(unknown_variant(v.text, names::kWhatAmI, v.pos));
    return *w;
  }
  static void write(std::string& out, protocol::WhatAmI w) { write_json_string(out, protocol::whatami_to_str(w)); }
  static nlohmann::json to_json(protocol::WhatAmI w) { return std::string(protocol::whatami_to_str(w)); }
  static void debug(std::string& out, protocol::WhatAmI w) { out += fmt::format("{}", w); }
};

// A key expression without wildcards, kept as written; a refusal is the key-expression
// check's message, placed at the string.
struct NonWildKeyExpr {
  using value_type = OwnedNonWildKeyExpr;
  static std::expected<OwnedNonWildKeyExpr, ReadError> read(const J5Value& v, Position ctx) {
    auto text = String::read(v, ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    auto ke = OwnedNonWildKeyExpr::try_from(std::move(*text));
    if (!ke) return std::unexpected(ReadError(ke.error().message(), v.pos));
    return std::move(*ke);
  }
  static void write(std::string& out, const OwnedNonWildKeyExpr& ke) { write_json_string(out, ke.as_str()); }
  static nlohmann::json to_json(const OwnedNonWildKeyExpr& ke) { return std::string(ke.as_str()); }
  static void debug(std::string& out, const OwnedNonWildKeyExpr& ke) { out += ke.as_str(); }
};

// Any JSON value, no test of its shape; written with its "private" members removed. Path
// access below it is the tree's own (Config::insert, Config::get_json).
struct Plugins {
  using value_type = PluginsConfig;
  static std::expected<PluginsConfig, ReadError> read(const J5Value& v, Position) {
    auto json = to_free_json(v);
    if (!json) return std::unexpected(std::move(json.error()));
    return PluginsConfig(std::move(*json));
  }
  static void write(std::string& out, const PluginsConfig& p) { out += dump_json(p.sifted()); }
  static nlohmann::json to_json(const PluginsConfig& p) { return p.sifted(); }
  static void debug(std::string& out, const PluginsConfig& p) { write(out, p); }
};

// The setter's check of the downsampling list: it warns and never refuses.
bool downsampling_passes(const std::vector<DownsamplingItemConf>& rule_sets) {
  return Config::validate_downsampling(rule_sets);
}

}  // namespace

}  // namespace codec

const RecordDesc<Config>& Config::record_desc() {
  using R = Config;
  using namespace codec;
  static const RecordDesc<R>& d = never_destroyed(std::move(
      RecordDesc<R>("Config", Defaults::yes)
          .field<&R::id, Optional<Id>>("id")
          .field<&R::metadata, Json>("metadata")
          .field<&R::mode, Optional<Mode>>("mode")
          .field<&R::region_name, Optional<Region>>("region_name")
          .field<&R::gateway, Record<GatewayConf>>("gateway", {.path_leaf = true})
          .field<&R::connect, Record<ConnectConfig>>("connect")
          .field<&R::listen, Record<ListenConfig>>("listen")
          .field<&R::open, Record<OpenConf>>("open")
          .field<&R::scouting, Record<ScoutingConf>>("scouting")
          .field<&R::timestamping, Record<TimestampingConf>>("timestamping")
          .field<&R::queries_default_timeout, Optional<U64>>("queries_default_timeout")
          .field<&R::routing, Record<RoutingConf>>("routing")
          .field<&R::aggregation, Record<AggregationConf>>("aggregation")
          .field<&R::qos, Record<QoSConfig>>("qos")
          .field<&R::transport, Record<TransportConf>>("transport")
          .field<&R::adminspace, Record<AdminSpaceConf>>("adminspace")
          .field<&R::namespace_, Optional<NonWildKeyExpr>>("namespace")
          .checked_field<&R::downsampling, List<Record<DownsamplingItemConf>>, &downsampling_passes>("downsampling")
          .field<&R::access_control, Record<AclConfig>>("access_control")
          .field<&R::low_pass_filter, List<Record<LowPassFilterConf>>>("low_pass_filter")
          .field<&R::stats, Record<StatsConfig>>("stats")
          .field<&R::plugins_loading, Record<PluginsLoading>>("plugins_loading")
          .field<&R::plugins, Plugins>("plugins")));
  return d;
}

std::expected<Config, ReadError> Config::read(const J5Value& value) { return read_record<Config>(value); }

}  // namespace qurel::config
