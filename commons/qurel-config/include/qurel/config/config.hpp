// Config: the root of the protocol stack's configuration tree, 23 sections and values in a
// fixed order. Config{} is the default tree; from_json5 reads, checks and returns a tree
// from configuration text (the entry point of the session API, the runtime and the cloud
// bootstrap); insert_json5/get_json change and read it by "/" path; expanded() fills in the
// node id and mode before a runtime is built; the text forms are the export (declared key
// order, secrets and plug-in "private" members left out) and the display (sorted keys,
// every "private" member left out).
// Thread safety: a plain copyable value without locks; its holder serialises access.
#pragma once

#include <qurel/config/connection_retry.hpp>
#include <qurel/config/lib_loader.hpp>
#include <qurel/config/plugins_config.hpp>
#include <qurel/config/qos/section.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/acl.hpp>
#include <qurel/config/sections/adminspace.hpp>
#include <qurel/config/sections/aggregation.hpp>
#include <qurel/config/sections/connect_listen.hpp>
#include <qurel/config/sections/downsampling.hpp>
#include <qurel/config/sections/gateway.hpp>
#include <qurel/config/sections/low_pass.hpp>
#include <qurel/config/sections/open.hpp>
#include <qurel/config/sections/plugins_loading.hpp>
#include <qurel/config/sections/routing.hpp>
#include <qurel/config/sections/scouting.hpp>
#include <qurel/config/sections/stats.hpp>
#include <qurel/config/sections/timestamping.hpp>
#include <qurel/config/sections/transport.hpp>
#include <qurel/config/wrappers.hpp>
#include <qurel/keyexpr/owned_nonwild_keyexpr.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::config {

class ExpandedConfig;

struct Config {
  std::optional<QurelId> id;
  nlohmann::json metadata;  // null by default
  std::optional<protocol::WhatAmI> mode;
  std::optional<protocol::RegionName> region_name;
  GatewayConf gateway;
  ConnectConfig connect;
  ListenConfig listen;
  OpenConf open;
  ScoutingConf scouting;
  TimestampingConf timestamping;
  std::optional<std::uint64_t> queries_default_timeout;  // milliseconds; unset: the session's 10000
  RoutingConf routing;
  AggregationConf aggregation;
  QoSConfig qos;
  TransportConf transport;
  AdminSpaceConf adminspace;
  std::optional<OwnedNonWildKeyExpr> namespace_;  // the key "namespace"
  std::vector<DownsamplingItemConf> downsampling;
  AclConfig access_control;
  std::vector<LowPassFilterConf> low_pass_filter;
  StatsConfig stats;
  PluginsLoading plugins_loading;
  PluginsConfig plugins;

  // Out of line: the tree is large, and every source that copies or compares one would
  // otherwise emit the copy or comparison of every section.
  Config();
  Config(const Config& other);
  Config(Config&& other) noexcept;
  Config& operator=(const Config& other);
  Config& operator=(Config&& other) noexcept;
  ~Config();

  bool operator==(const Config& other) const;
  static const RecordDesc<Config>& record_desc();

  // The root reader over one parsed value: an object (keys in any order, each at most once,
  // unknown ones refused with the list of the 23 keys), or an array of the values in key
  // order; absent keys keep their defaults. No check of the whole tree.
  static std::expected<Config, ReadError> read(const J5Value& value);

  // Parses `text`, reads the tree and checks it with validate_rec. Errors: a reading error
  // as "{message} at line {l} column {c}" carrying the ReadError (get<ReadError>()); "The
  // config was correctly deserialized, but it is invalid" for a tree failing the check.
  static QResult<Config> from_json5(std::string_view text);

  // Path access. Errors: see InsertionError and GetError; on error the tree is unchanged.
  std::expected<void, InsertionError> insert_json5(std::string_view path, std::string_view value_text);
  std::expected<void, InsertionError> insert(std::string_view path, const J5Value& value);
  std::expected<std::string, GetError> get_json(std::string_view path) const;

  // The whole-tree check: the sequence-number resolution is not 64 bits, every queue size
  // lies in 1..16, usrpwd has both or neither of user and password, accept_source_share lies
  // in 1..100; then the downsampling
  // check (which only warns). Reports no detail.
  bool validate_rec() const;
  // Warns once (log "qurel_config") for each rule set that lists "push"; always true.
  static bool validate_downsampling(std::span<const DownsamplingItemConf> rule_sets);
  // Runs the downsampling check, then stores `rule_sets`. Never refuses.
  void set_downsampling(std::vector<DownsamplingItemConf> rule_sets);

  // The tree with an unset id drawn from the OS random source and an unset mode as peer.
  ExpandedConfig expanded() &&;
  ExpandedConfig expanded() const&;

  // The export: compact JSON, all 23 keys in declared order, unset values as null; secrets
  // and "private" members of the plugins section left out.
  std::string to_json_text() const;
  nlohmann::ordered_json to_ordered_json() const;
  // The display: the export's value with sorted keys and every "private" member removed,
  // in every section, as compact JSON.
  std::string display() const;

  // A loader over a copy of plugins_loading/search_dirs when plugins_loading/enabled.
  std::optional<LibLoader> libloader() const;

  // The retry policy of one endpoint under this tree's mode and connect/listen sections.
  ConnectionRetryConf get_retry_config(const protocol::EndPoint* endpoint, bool is_listen) const;
};

// A tree whose id and mode are set.
class ExpandedConfig {
 public:
  const protocol::QurelIdProto& id() const { return config_.id->id; }
  protocol::WhatAmI mode() const { return *config_.mode; }
  const Config& config() const { return config_; }
  const Config* operator->() const { return &config_; }

 private:
  friend struct Config;
  explicit ExpandedConfig(Config config) : config_(std::move(config)) {}

  Config config_;
};

// The failure of a path read on a shared configuration as the stack's error: its message is
// the GetError's display text ("NoMatchingKey").
QError into_qerror(const GetError& error, std::source_location where = std::source_location::current());

}  // namespace qurel::config

// The display text of a tree.
template <>
struct fmt::formatter<qurel::config::Config> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::config::Config& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(c.display(), ctx);
  }
};
