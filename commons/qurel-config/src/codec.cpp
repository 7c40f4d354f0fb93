#include <qurel/config/codec.hpp>

#include <charconv>

namespace qurel::config {

void write_json_string(std::string& out, std::string_view text) {
  out += dump_json(nlohmann::json(std::string(text)));
}

void append_integer(std::string& out, std::int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

void append_integer(std::string& out, std::uint64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names, Position at) {
  if (names.empty()) return ReadError(fmt::format("unknown variant `{}`, there are no variants", name), at);
  return ReadError(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)), at);
}

namespace codec {

template struct Number<std::uint16_t>;
template struct Number<std::uint32_t>;
template struct Number<std::uint64_t>;
template struct Number<std::int64_t>;
template struct Number<double>;
template struct Optional<Bool>;
template struct Optional<String>;
template struct Optional<U32>;
template struct Optional<U64>;
template struct List<String>;
template struct ListForms<String, std::vector<std::string>>;

}  // namespace codec

}  // namespace qurel::config
