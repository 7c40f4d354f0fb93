#include <qurel/config/config.hpp>
#include <qurel/config/record.hpp>

#include <algorithm>
#include <utility>
#include <vector>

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

std::expected<void, InsertionError> insert_at_path(Config& tree, std::string_view path, const J5Value& value) {
  auto p = plugins_path(path);
  if (!p) return config::insert(tree, path, value);
  if (p->below) return tree.plugins.insert(p->rest, value);
  // The whole section: its validator link goes with the value it guarded.
  if (value.kind != J5Kind::object) {
    return std::unexpected(InsertionError::string("The plugins configuration must be a JSON object"));
  }
  auto json = to_free_json(value);
  if (!json) return std::unexpected(InsertionError::json5_err(std::move(json.error())));
  tree.plugins = PluginsConfig(std::move(*json));
  return {};
}

// The keys of a path: each puts the inserted value one level deeper in the tree at least.
int path_key_count(std::string_view path) {
  int keys = 0;
  for (auto key = detail::first_key(path); key; key = detail::first_key(key->second)) ++keys;
  return keys;
}

// The first array or object of `value`, in text order, more than `room` levels deep (the
// value itself being at level 1). Walks without recursion: a value built in code may be
// deeper than any stack.
const J5Value* first_container_beyond(const J5Value& value, int room) {
  std::vector<std::pair<const J5Value*, int>> todo = {{&value, 1}};
  while (!todo.empty()) {
    const auto [at, level] = todo.back();
    todo.pop_back();
    if (at->kind != J5Kind::array && at->kind != J5Kind::object) continue;
    if (level > room) return at;
    for (auto it = at->members.rbegin(); it != at->members.rend(); ++it) todo.emplace_back(&it->value, level + 1);
    for (auto it = at->items.rbegin(); it != at->items.rend(); ++it) todo.emplace_back(&*it, level + 1);
  }
  return nullptr;
}

// Levels of arrays and objects, counted as the reader counts them: a scalar is 0 deep.
int json_nesting(const nlohmann::json& value) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo = {{&value, 1}};
  while (!todo.empty()) {
    const auto [at, level] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const auto& item : *at) todo.emplace_back(&item, level + 1);
  }
  return deepest;
}

InsertionError nesting_too_deep(Position at) {
  return InsertionError::json5_err(ReadError(std::string(kNestingTooDeep), at));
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

// The tree must stay readable by the reader it came from, which refuses nesting deeper than
// kMaxDepth: a value too deep for its place is refused where the reader would stop, before
// any validator is asked; what a validator rewrote is judged by the tree it would make.
std::expected<void, InsertionError> Config::insert(std::string_view path, const J5Value& value) {
  if (const J5Value* deep = first_container_beyond(value, kMaxDepth - path_key_count(path))) {
    return std::unexpected(nesting_too_deep(deep->pos));
  }
  Config next = *this;
  if (auto done = insert_at_path(next, path, value); !done) return done;
  const int depth = json_nesting(to_value(next));
  if (depth > kMaxDepth && depth > json_nesting(to_value(*this))) return std::unexpected(nesting_too_deep(value.pos));
  *this = std::move(next);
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
  if (!is_source_share(transport.unicast.accept_source_share)) return false;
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
