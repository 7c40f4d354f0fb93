#include <qurel/config/free_json.hpp>
#include <qurel/config/plugins_config.hpp>
#include <qurel/config/record.hpp>

#include <fmt/format.h>

#include <limits>

namespace qurel::config {

namespace {

constexpr std::string_view kNotAnObject = "The plugins configuration must be a JSON object";

std::string non_object_refusal(std::string_view plugin) {
  return fmt::format("Attempt to provide non-object value as configuration for plugin `{}`", plugin);
}

// Asks the live validator, if any, about replacing `current` by `proposed` inside plug-in
// `name`; returns what to store. A stored value that is no object counts as {}.
QResult<nlohmann::json> checked_by(const std::shared_ptr<ConfigValidator>& validator, std::string_view name,
                                   std::string_view path, const nlohmann::json& current, nlohmann::json proposed) {
  if (!validator) return proposed;
  if (!proposed.is_object()) return std::unexpected(QError(non_object_refusal(name)));
  const nlohmann::json current_object = current.is_object() ? current : nlohmann::json::object();
  auto verdict = validator->check_config(name, path, current_object, proposed);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict) return std::move(**verdict);
  return proposed;
}

}  // namespace

namespace detail {

std::expected<std::size_t, std::string_view> parse_index(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::size_t out = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    auto d = static_cast<std::size_t>(c - '0');
    if (out > (std::numeric_limits<std::size_t>::max() - d) / 10) overflow = true;
    out = out * 10 + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return out;
}

}  // namespace detail

void sift_privates(nlohmann::json& value) {
  if (value.is_object()) {
    value.erase("private");
    for (auto& [key, member] : value.items()) sift_privates(member);
  } else if (value.is_array()) {
    for (auto& item : value) sift_privates(item);
  }
}

std::expected<nlohmann::json, InsertionError> PartialMerge::merge(nlohmann::json root, std::string_view path,
                                                                  nlohmann::json value) {
  auto not_found = [path] { return std::unexpected(InsertionError::string(fmt::format("{} not found", path))); };
  nlohmann::json* at = &root;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto [segment, tail] = config::detail::split_path(rest);
    rest = tail;
    if (segment.empty()) continue;
    if (at->is_null()) {
      if (segment == "0" || segment == "+") {
        *at = nlohmann::json::array({nullptr});
        at = &(*at)[0];
      } else {
        *at = nlohmann::json::object();
        at = &(*at)[std::string(segment)];
      }
    } else if (at->is_array()) {
      if (segment == "+" || (segment == "0" && at->empty())) {
        at->push_back(nullptr);
        at = &at->back();
      } else {
        auto index = config::detail::parse_index(segment);
        if (!index || *index >= at->size()) return not_found();
        at = &(*at)[*index];
      }
    } else if (at->is_object()) {
      at = &(*at)[std::string(segment)];
    } else {
      return not_found();
    }
  }
  *at = std::move(value);
  return root;
}

nlohmann::json PluginsConfig::sifted() const {
  nlohmann::json out = values_;
  sift_privates(out);
  return out;
}

std::vector<QResult<PluginLoadRequest>> PluginsConfig::load_requests() const {
  std::vector<QResult<PluginLoadRequest>> out;
  if (values_.is_null()) return out;
  if (!values_.is_object()) {
    out.emplace_back(std::unexpected(QError(std::string(kNotAnObject))));
    return out;
  }
  for (const auto& [key, entry] : values_.items()) {  // keys in sorted order
    if (!entry.is_object()) {
      out.emplace_back(std::unexpected(QError("Plugin configurations must be objects")));
      continue;
    }
    PluginLoadRequest request{.id = key, .name = key, .paths = std::nullopt, .required = false};
    if (auto r = entry.find("__required__"); r != entry.end()) {
      if (!r->is_boolean()) {
        out.emplace_back(std::unexpected(QERR(
            "Plugin '{}' has an invalid '__required__' configuration property (must be a boolean)", key)));
        continue;
      }
      request.required = r->get<bool>();
    }
    if (auto n = entry.find("__plugin__"); n != entry.end() && n->is_string()) request.name = n->get<std::string>();
    if (auto p = entry.find("__path__"); p != entry.end()) {
      std::vector<std::string> paths;
      bool valid = p->is_string() || p->is_array();
      if (p->is_string()) {
        paths.push_back(p->get<std::string>());
      } else if (p->is_array()) {
        for (const auto& item : *p) {
          if (!item.is_string()) {
            valid = false;
            break;
          }
          paths.push_back(item.get<std::string>());
        }
      }
      if (!valid) {
        out.emplace_back(std::unexpected(QERR(
            "Plugin '{}' has an invalid '__path__' configuration property (must be either string or array of strings)",
            key)));
        continue;
      }
      request.paths = std::move(paths);
    }
    out.emplace_back(std::move(request));
  }
  return out;
}

QResult<void> PluginsConfig::remove(std::string_view key) {
  auto [name, path] = config::detail::split_path(key);
  const bool whole = name.size() == key.size();
  if (!values_.is_object()) {
    if (whole) return {};
    return std::unexpected(QERR("No plugin {} to edit", name));
  }
  auto entry = values_.find(std::string(name));
  if (whole) {
    if (entry != values_.end()) values_.erase(entry);
    return {};
  }
  if (entry == values_.end()) return std::unexpected(QERR("No plugin {} to edit", name));

  nlohmann::json copy = *entry;
  nlohmann::json* at = &copy;
  std::string_view rest = path;
  for (;;) {
    auto [segment, tail] = config::detail::split_path(rest);
    const bool last = segment.size() == rest.size();
    if (at->is_object()) {
      auto member = at->find(std::string(segment));
      if (member == at->end()) return std::unexpected(QERR("{} has no {} property", dump_json(*at), segment));
      if (last) {
        at->erase(member);
        break;
      }
      at = &*member;
    } else if (at->is_array()) {
      auto index = config::detail::parse_index(segment);
      if (!index) return std::unexpected(QError(std::string(index.error())));
      if (*index >= at->size()) return std::unexpected(QERR("{} cannot be indexed at {}", dump_json(*at), *index));
      if (last) {
        at->erase(*index);
        break;
      }
      at = &(*at)[*index];
    } else {
      return std::unexpected(QERR("{} cannot be indexed", dump_json(*at)));
    }
    rest = tail;
  }
  auto stored = checked_by(validator(), name, path, *entry, std::move(copy));
  if (!stored) return std::unexpected(std::move(stored.error()));
  *entry = std::move(*stored);
  return {};
}

std::expected<void, InsertionError> PluginsConfig::insert(std::string_view rest, const J5Value& value) {
  if (!values_.is_object()) return std::unexpected(InsertionError::string(std::string(kNotAnObject)));
  auto [name, path] = config::detail::split_path(rest);
  auto json = to_free_json(value);
  if (!json) return std::unexpected(InsertionError::json5_err(std::move(json.error())));
  const std::string key(name);
  auto entry = values_.find(key);
  const nlohmann::json current = entry != values_.end() ? *entry : nlohmann::json();
  auto merged = PartialMerge::merge(current, path, std::move(*json));
  if (!merged) return std::unexpected(std::move(merged.error()));
  auto stored = checked_by(validator(), name, path, current, std::move(*merged));
  if (!stored) return std::unexpected(InsertionError::string(stored.error().message()));
  values_[key] = std::move(*stored);
  return {};
}

std::expected<std::string, GetError> PluginsConfig::get_json(std::string_view rest) const {
  const nlohmann::json* at = &values_;
  for (;;) {
    auto [segment, tail] = config::detail::split_path(rest);
    const bool last = segment.size() == rest.size();
    if (at->is_object()) {
      auto member = at->find(std::string(segment));
      if (member == at->end()) return std::unexpected(GetError::no_matching_key());
      at = &*member;
    } else if (at->is_array()) {
      auto index = config::detail::parse_index(segment);
      if (!index || *index >= at->size()) return std::unexpected(GetError::no_matching_key());
      at = &(*at)[*index];
    } else {
      return std::unexpected(GetError::no_matching_key());
    }
    if (last) break;
    rest = tail;
  }
  return dump_json(*at);
}

}  // namespace qurel::config
