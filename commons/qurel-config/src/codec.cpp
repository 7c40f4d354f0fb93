#include <qurel/config/codec.hpp>

namespace qurel::config {

void write_json_string(std::string& out, std::string_view text) {
  out += dump_json(nlohmann::json(std::string(text)));
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names, Position at) {
  if (names.empty()) return ReadError(fmt::format("unknown variant `{}`, there are no variants", name), at);
  return ReadError(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)), at);
}

}  // namespace qurel::config
