#include <velko/core/strict_json.hpp>

#include <qurel/config/describe.hpp>
#include <qurel/config/numbers.hpp>

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <type_traits>
#include <vector>

namespace velko::core::json {

namespace {

using qurel::config::Dialect;
using qurel::config::J5Kind;
using qurel::config::J5Member;

template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, double>) return "f64";
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  if constexpr (std::is_same_v<T, std::string>) return "a string";
}

// An integer of T from a number lexeme of strict JSON ("-"? digits, then an optional
// fraction and exponent): a fraction or an exponent is a floating point, and a value outside
// T (a sign on an unsigned type included) is refused.
template <class T>
std::expected<T, ReadError> read_integer(const J5Value& value) {
  if (value.kind != J5Kind::number) return std::unexpected(qurel::config::invalid_type(value, type_name<T>()));
  const std::string& lexeme = value.text;
  if (lexeme.find_first_of(".eE") != std::string::npos) {
    return std::unexpected(qurel::config::invalid_type(value, type_name<T>()));
  }
  const auto out_of_range = [&] {
    return qurel::config::invalid_value(fmt::format("integer `{}`", lexeme), type_name<T>(), value.pos);
  };
  if (std::is_unsigned_v<T> && lexeme.starts_with('-')) return std::unexpected(out_of_range());
  T out{};
  const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
  if (ec != std::errc() || end != lexeme.data() + lexeme.size()) return std::unexpected(out_of_range());
  return out;
}

template <class T>
std::expected<T, ReadError> read_value(const J5Value& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.kind != J5Kind::string) return std::unexpected(qurel::config::invalid_type(value, type_name<T>()));
    return value.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.kind != J5Kind::boolean) return std::unexpected(qurel::config::invalid_type(value, type_name<T>()));
    return value.boolean;
  } else if constexpr (std::is_same_v<T, double>) {
    if (value.kind != J5Kind::number) return std::unexpected(qurel::config::invalid_type(value, type_name<T>()));
    auto number = qurel::config::to_f64(value.text);
    if (!number) return std::unexpected(ReadError(std::string(number.error()), value.pos));
    return *number;
  } else {
    return read_integer<T>(value);
  }
}

template <class T>
std::optional<ReadError> read_required(const J5Value& value, void* out) {
  auto read = read_value<T>(value);
  if (!read) return std::move(read.error());
  *static_cast<T*>(out) = std::move(*read);
  return std::nullopt;
}

template <class T>
std::optional<ReadError> read_optional(const J5Value& value, void* out) {
  auto& slot = *static_cast<std::optional<T>*>(out);
  if (value.is_null()) {
    slot.reset();
    return std::nullopt;
  }
  auto read = read_value<T>(value);
  if (!read) return std::move(read.error());
  slot = std::move(*read);
  return std::nullopt;
}

std::optional<ReadError> read_nested(const J5Value& value, void* out) {
  *static_cast<const J5Value**>(out) = &value;
  return std::nullopt;
}

std::optional<ReadError> read_optional_nested(const J5Value& value, void* out) {
  *static_cast<const J5Value**>(out) = value.is_null() ? nullptr : &value;
  return std::nullopt;
}

ReadError strict(ReadError error) {
  error.dialect = Dialect::json;
  return error;
}

}  // namespace

std::expected<J5Value, ReadError> parse(std::string_view text) { return qurel::config::parse(text, Dialect::json); }

#define VELKO_JSON_FIELD(T)                                                       \
  Field required(std::string_view key, T& out) { return {key, true, &out, &read_required<T>}; } \
  Field optional(std::string_view key, std::optional<T>& out) { return {key, false, &out, &read_optional<T>}; }

VELKO_JSON_FIELD(std::string)
VELKO_JSON_FIELD(bool)
VELKO_JSON_FIELD(std::uint8_t)
VELKO_JSON_FIELD(std::uint16_t)
VELKO_JSON_FIELD(std::uint32_t)
VELKO_JSON_FIELD(std::uint64_t)
VELKO_JSON_FIELD(std::int64_t)
VELKO_JSON_FIELD(double)
#undef VELKO_JSON_FIELD

Field required(std::string_view key, const J5Value*& out) { return {key, true, &out, &read_nested}; }
Field optional(std::string_view key, const J5Value*& out) { return {key, false, &out, &read_optional_nested}; }

std::optional<ReadError> read_object(const J5Value& value, std::string_view record,
                                     std::initializer_list<Field> fields) {
  return read_object(value, record, std::span<const Field>(fields.begin(), fields.size()));
}

std::optional<ReadError> read_object(const J5Value& value, std::string_view record, std::span<const Field> fields) {
  if (value.kind != J5Kind::object) {
    return strict(qurel::config::invalid_type(value, fmt::format("struct {}", record)));
  }
  std::vector<bool> seen(fields.size());
  for (const J5Member& member : value.members) {
    std::size_t index = 0;
    const Field* field = nullptr;
    for (const Field& candidate : fields) {
      if (candidate.key() == member.key) {
        field = &candidate;
        break;
      }
      ++index;
    }
    if (field == nullptr) continue;  // not ours: ignored
    if (seen[index]) return strict(ReadError(fmt::format("duplicate field `{}`", member.key), member.key_pos));
    seen[index] = true;
    if (auto error = field->read(member.value)) return strict(std::move(*error));
  }
  std::size_t index = 0;
  for (const Field& field : fields) {
    if (!seen[index++] && field.required()) {
      return strict(ReadError(fmt::format("missing field `{}`", field.key()), value.pos));
    }
  }
  return std::nullopt;
}

}  // namespace velko::core::json
