#include <qurel/config/record.hpp>

namespace qurel::config::detail {

std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::pair<std::string_view, std::string_view>> first_key(std::string_view path) {
  for (;;) {
    auto [head, rest] = split_path(path);
    if (!head.empty()) return std::pair{head, rest};
    if (rest.empty()) return std::nullopt;
    path = rest;
  }
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> names, Position at) {
  if (names.empty()) return ReadError(fmt::format("unknown field `{}`, there are no fields", key), at);
  return ReadError(fmt::format("unknown field `{}`, expected {}", key, name_list(names)), at);
}

ReadError duplicate_field(std::string_view key, Position at) {
  return ReadError(fmt::format("duplicate field `{}`", key), at);
}

ReadError missing_field(std::string_view key, Position at) {
  return ReadError(fmt::format("missing field `{}`", key), at);
}

ReadError invalid_length(std::size_t found, std::string_view record, std::size_t keys, Position at) {
  return ReadError(fmt::format("invalid length {}, expected struct {} with {} element{}", found, record, keys,
                               keys == 1 ? "" : "s"),
                   at);
}

}  // namespace qurel::config::detail
