#include <qurel/config/config.hpp>
#include <qurel/config/record.hpp>

namespace qurel::config {

namespace {

// The "plugins" key of a path, and whether a "/" follows it (then `below` is the rest,
// which may be empty); nothing when the path names another key.
struct PluginsPath {
  bool below = false;
  std::string_view rest;
};

std::optional<PluginsPath> plugins_path(std::string_view path) {
  auto key = detail::first_key(path);
  if (!key || key->first != "plugins") return std::nullopt;
  const bool below = key->first.data() + key->first.size() != path.data() + path.size();
  return PluginsPath{below, key->second};
}

}  // namespace

Config::Config() = default;
Config::Config(const Config& other) = default;
Config::Config(Config&& other) noexcept = default;
Config& Config::operator=(const Config& other) = default;
Config& Config::operator=(Config&& other) noexcept = default;
Config::~Config() = default;
bool Config::operator==(const Config& other) const = default;

QResult<Config> Config::from_json5(std::string_view text) {
  auto fail = [](ReadError e) {
    std::string message = fmt::format("{} at line {} column {}", e.message, e.line, e.col);
    return std::unexpected(QError::of(std::move(e), std::move(message)));
  };
  auto value = parse(text);
  if (!value) return fail(std::move(value.error()));
  auto tree = read(*value);
  if (!tree) return fail(std::move(tree.error()));
  if (!tree->validate_rec()) return std::unexpected(QError("The config was correctly deserialized, but it is invalid"));
  return std::move(*tree);
}

std::expected<void, InsertionError> Config::insert_json5(std::string_view path, std::string_view value_text) {
  auto value = parse(value_text);
  if (!value) return std::unexpected(InsertionError::json5_err(std::move(value.error())));
  return insert(path, *value);
}

std::expected<void, InsertionError> Config::insert(std::string_view path, const J5Value& value) {
  auto p = plugins_path(path);
  if (!p) return config::insert(*this, path, value);
  if (p->below) return plugins.insert(p->rest, value);
  // The whole section: its validator link goes with the value it guarded.
  if (value.kind != J5Kind::object) {
    return std::unexpected(InsertionError::string("The plugins configuration must be a JSON object"));
  }
  auto json = to_free_json(value);
  if (!json) return std::unexpected(InsertionError::json5_err(std::move(json.error())));
  plugins = PluginsConfig(std::move(*json));
  return {};
}

std::expected<std::string, GetError> Config::get_json(std::string_view path) const {
  auto p = plugins_path(path);
  if (!p) return config::get_json(*this, path);
  if (p->below) return plugins.get_json(p->rest);
  return dump_json(plugins.sifted());
}

bool Config::validate_rec() const {
  const LinkTxConf& tx = transport.link.tx;
  if (tx.sequence_number_resolution == protocol::Bits::U64) return false;
  if (!tx.queue.size.is_valid()) return false;
  if (!usrpwd_is_valid(transport.auth.usrpwd)) return false;
  return validate_downsampling(downsampling);
}

bool Config::validate_downsampling(std::span<const DownsamplingItemConf> rule_sets) {
  config::validate_downsampling(rule_sets);
  return true;
}

void Config::set_downsampling(std::vector<DownsamplingItemConf> rule_sets) {
  validate_downsampling(rule_sets);
  downsampling = std::move(rule_sets);
}

ExpandedConfig Config::expanded() && {
  if (!id) id = QurelId{protocol::QurelIdProto::rand()};
  if (!mode) mode = protocol::WhatAmI::Peer;
  return ExpandedConfig(std::move(*this));
}

ExpandedConfig Config::expanded() const& { return Config(*this).expanded(); }

std::string Config::to_json_text() const { return write_text(*this); }

nlohmann::ordered_json Config::to_ordered_json() const { return nlohmann::ordered_json::parse(to_json_text()); }

std::string Config::display() const {
  nlohmann::json value = to_value(*this);
  sift_privates(value);
  return dump_json(value);
}

std::optional<LibLoader> Config::libloader() const {
  if (!plugins_loading.enabled) return std::nullopt;
  return LibLoader(plugins_loading.search_dirs);
}

ConnectionRetryConf Config::get_retry_config(const protocol::EndPoint* endpoint, bool is_listen) const {
  return config::get_retry_config(mode, connect, listen, endpoint, is_listen);
}

QError into_qerror(const GetError& error, std::source_location where) { return QError(error.to_string(), where); }

}  // namespace qurel::config
