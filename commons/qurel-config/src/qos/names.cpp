#include <qurel/config/codec.hpp>
#include <qurel/config/qos/names.hpp>

namespace qurel::config::qos {

std::expected<PriorityConf, ReadError> priority_from_name(std::string_view name, Position at) {
  static constexpr auto names = [] {
    std::array<std::string_view, EnumNames<PriorityConf>::entries.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumNames<PriorityConf>::entries[i].config_name;
    return out;
  }();
  for (const auto& e : EnumNames<PriorityConf>::entries) {
    if (e.config_name == name) return e.value;
  }
  return std::unexpected(unknown_variant(name, names, at));
}

}  // namespace qurel::config::qos
