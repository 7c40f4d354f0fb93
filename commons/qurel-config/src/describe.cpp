#include <qurel/config/describe.hpp>
#include <qurel/config/numbers.hpp>

#include <fmt/format.h>

namespace qurel::config {

std::expected<std::string, std::string_view> describe(const J5Value& value) {
  switch (value.kind) {
    case J5Kind::null: return std::string("unit value");
    case J5Kind::boolean: return fmt::format("boolean `{}`", value.boolean);
    case J5Kind::string: return fmt::format("string {}", debug_quote(value.text));
    case J5Kind::array: return std::string("sequence");
    case J5Kind::object: return std::string("map");
    case J5Kind::number: break;
  }
  if (classify_number(value.text) == NumberKind::integer) {
    auto v = to_i64_by_kind(value.text);
    if (!v) return std::unexpected(v.error());
    return fmt::format("integer `{}`", *v);
  }
  auto d = to_f64(value.text);
  if (!d) return std::unexpected(d.error());
  return fmt::format("floating point `{}`", format_float(*d));
}

std::string name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string debug_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(texts[i]);
  }
  return out + "]";
}

ReadError invalid_type(const J5Value& found, std::string_view expected) {
  auto what = describe(found);
  if (!what) return ReadError(std::string(what.error()), found.pos);
  return ReadError(fmt::format("invalid type: {}, expected {}", *what, expected), found.pos);
}

ReadError invalid_value(std::string_view found, std::string_view expected, Position at) {
  return ReadError(fmt::format("invalid value: {}, expected {}", found, expected), at);
}

}  // namespace qurel::config
