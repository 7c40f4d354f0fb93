// The value kinds of configuration records. A codec is a type with
//   value_type;
//   read(const J5Value&, Position ctx) -> std::expected<value_type, ReadError>
//   write(std::string& out, const value_type&)      compact JSON text
//   to_json(const value_type&) -> nlohmann::json     the sorted value tree
//   debug(std::string& out, const value_type&)      the one-line diagnostic form
// `ctx` is the start of the innermost record, list or optional value being read around
// the value: where a check made after the value was read whole places its refusal.
// Records with path access add insert/get_json/deep_check (see record.hpp).
// Thread safety: stateless.
#pragma once

#include <qurel/config/describe.hpp>
#include <qurel/config/enum_names.hpp>
#include <qurel/config/free_json.hpp>
#include <qurel/config/json5.hpp>
#include <qurel/config/non_empty_vector.hpp>
#include <qurel/config/numbers.hpp>
#include <qurel/config/path_errors.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cmath>
#include <span>
#include <tuple>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qurel::config {

// Writes `text` as a JSON string (quote, backslash and controls escaped).
void write_json_string(std::string& out, std::string_view text);

// Appends the decimal digits of `v` (compiled once here: fmt's formatting templates would
// be instantiated again in every source that writes a number).
void append_integer(std::string& out, std::int64_t v);
void append_integer(std::string& out, std::uint64_t v);
template <std::integral T>
void append_integer(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) {
    append_integer(out, static_cast<std::int64_t>(v));
  } else {
    append_integer(out, static_cast<std::uint64_t>(v));
  }
}

// The unknown-variant refusal of an enumeration, at `at`.
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names, Position at);

// A codec whose values have path access of their own (nested records).
template <class C>
concept PathCodec = requires(typename C::value_type& v, const typename C::value_type& cv, std::string_view path,
                             const J5Value& j) {
  { C::insert(v, path, j) } -> std::same_as<std::expected<void, InsertionError>>;
  { C::get_json(cv, path) } -> std::same_as<std::expected<std::string, GetError>>;
};

// A codec whose values may hold keys guarded by deep checks (see record.hpp).
template <class C>
concept DeepChecked = requires(const typename C::value_type& v) {
  { C::deep_check(v) } -> std::same_as<std::optional<InsertionError>>;
};

namespace codec {

struct Bool {
  using value_type = bool;
  static std::expected<bool, ReadError> read(const J5Value& v, Position) {
    if (v.kind != J5Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static nlohmann::json to_json(bool v) { return v; }
  static void debug(std::string& out, bool v) { write(out, v); }
};

struct String {
  using value_type = std::string;
  static std::expected<std::string, ReadError> read(const J5Value& v, Position) {
    if (v.kind != J5Kind::string) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
  }
  static void write(std::string& out, const std::string& v) { write_json_string(out, v); }
  static nlohmann::json to_json(const std::string& v) { return v; }
  static void debug(std::string& out, const std::string& v) { out += debug_quote(v); }
};

// An integer of type T (or a double) read by the number rules: any number lexeme as a
// double, then cut toward zero and clamped into T; anything else "error parsing number".
template <class T>
struct Number {
  using value_type = T;
  static std::expected<T, ReadError> read(const J5Value& v, Position) {
    auto d = read_number(v);
    if (!d) return std::unexpected(d.error());
    if constexpr (std::is_floating_point_v<T>) {
      return *d;
    } else {
      return saturating_cast<T>(*d);
    }
  }
  static void write(std::string& out, T v) {
    if constexpr (std::is_floating_point_v<T>) {
      out += dump_json(nlohmann::json(v));  // shortest form; not finite: null
    } else {
      append_integer(out, v);
    }
  }
  static nlohmann::json to_json(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(v)) return nullptr;
    }
    return v;
  }
  static void debug(std::string& out, T v) {
    if constexpr (std::is_floating_point_v<T>) {
      out += format_float(v);
    } else {
      append_integer(out, v);
    }
  }
};

using U8 = Number<std::uint8_t>;
using U16 = Number<std::uint16_t>;
using U32 = Number<std::uint32_t>;
using U64 = Number<std::uint64_t>;
using I64 = Number<std::int64_t>;
using F64 = Number<double>;

// An unsigned size that must not be zero (after the number rules).
struct NonZeroU64 {
  using value_type = std::uint64_t;
  static std::expected<std::uint64_t, ReadError> read(const J5Value& v, Position ctx) {
    auto n = U64::read(v, ctx);
    if (n && *n == 0) return std::unexpected(invalid_value("integer `0`", "a nonzero usize", ctx));
    return n;
  }
  static void write(std::string& out, std::uint64_t v) { U64::write(out, v); }
  static nlohmann::json to_json(std::uint64_t v) { return v; }
  static void debug(std::string& out, std::uint64_t v) { U64::debug(out, v); }
};

// Unset (null, written null, printed None) or a value of C (printed Some(..)).
template <class C>
struct Optional {
  using value_type = std::optional<typename C::value_type>;
  static std::expected<value_type, ReadError> read(const J5Value& v, Position) {
    if (v.is_null()) return value_type{};
    auto inner = C::read(v, v.pos);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return value_type(std::move(*inner));
  }
  static void write(std::string& out, const value_type& v) {
    if (v) {
      C::write(out, *v);
    } else {
      out += "null";
    }
  }
  static nlohmann::json to_json(const value_type& v) { return v ? C::to_json(*v) : nlohmann::json(nullptr); }
  static std::optional<InsertionError> deep_check(const value_type& v)
    requires DeepChecked<C>
  {
    return v ? C::deep_check(*v) : std::nullopt;
  }
  static void debug(std::string& out, const value_type& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    C::debug(out, *v);
    out += ')';
  }
};

template <class C, class Items>
struct ListForms {
  static std::expected<std::vector<typename C::value_type>, ReadError> read_items(const J5Value& v) {
    if (v.kind != J5Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<typename C::value_type> out;
    out.reserve(v.items.size());
    for (const J5Value& item : v.items) {
      auto x = C::read(item, v.pos);
      if (!x) return std::unexpected(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }
  static void write(std::string& out, const Items& v) {
    out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ',';
      first = false;
      C::write(out, x);
    }
    out += ']';
  }
  static nlohmann::json to_json(const Items& v) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : v) out.push_back(C::to_json(x));
    return out;
  }
  static void debug(std::string& out, const Items& v) {
    out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      C::debug(out, x);
    }
    out += ']';
  }
};

// An array of values of C; may be empty.
template <class C>
struct List : ListForms<C, std::vector<typename C::value_type>> {
  using value_type = std::vector<typename C::value_type>;
  static std::expected<value_type, ReadError> read(const J5Value& v, Position) { return List::read_items(v); }
};

// An array of at least one value of C; an empty one is refused once read, at `ctx`.
template <class C>
struct NonEmptyList : ListForms<C, NonEmptyVector<typename C::value_type>> {
  using value_type = NonEmptyVector<typename C::value_type>;
  static std::expected<value_type, ReadError> read(const J5Value& v, Position ctx) {
    auto items = NonEmptyList::read_items(v);
    if (!items) return std::unexpected(std::move(items.error()));
    auto out = value_type::from(std::move(*items));
    if (!out) return std::unexpected(ReadError("Given collection was empty", ctx));
    return std::move(*out);
  }
};

// An enumeration of plain names: a string, or an object whose first key is the name.
template <class E>
struct Enum {
  using value_type = E;
  static constexpr const auto& entries() { return EnumNames<E>::entries; }

  static std::expected<E, ReadError> read(const J5Value& v, Position) {
    std::string_view name;
    if (v.kind == J5Kind::string) {
      name = v.text;
    } else if (v.kind == J5Kind::object) {
      if (v.members.empty()) return std::unexpected(ReadError("expected a nonempty object", v.pos));
      name = v.members.front().key;
    } else {
      return std::unexpected(ReadError("expected a string or an object", v.pos));
    }
    for (const auto& e : entries()) {
      if (e.config_name == name) return e.value;
    }
    return std::unexpected(unknown_variant(name, names(), v.pos));
  }
  static std::string_view config_name(E v) { return enum_config_name(v); }
  static std::string_view print_name(E v) { return enum_print_name(v); }
  static void write(std::string& out, E v) { write_json_string(out, config_name(v)); }
  static nlohmann::json to_json(E v) { return std::string(config_name(v)); }
  static void debug(std::string& out, E v) { out += print_name(v); }

 private:
  static std::span<const std::string_view> names() {
    static const auto list = [] {
      std::array<std::string_view, std::tuple_size_v<std::decay_t<decltype(EnumNames<E>::entries)>>> out{};
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = entries()[i].config_name;
      return out;
    }();
    return list;
  }
};

// Any JSON value, kept as a free JSON value (see to_free_json).
struct Json {
  using value_type = nlohmann::json;
  static std::expected<nlohmann::json, ReadError> read(const J5Value& v, Position) { return to_free_json(v); }
  static void write(std::string& out, const nlohmann::json& v) { out += dump_json(v); }
  static nlohmann::json to_json(const nlohmann::json& v) { return v; }
  static void debug(std::string& out, const nlohmann::json& v) { out += dump_json(v); }
};

// The codecs most fields use are compiled once, in codec.cpp.
extern template struct Number<std::uint16_t>;
extern template struct Number<std::uint32_t>;
extern template struct Number<std::uint64_t>;
extern template struct Number<std::int64_t>;
extern template struct Number<double>;
extern template struct Optional<Bool>;
extern template struct Optional<String>;
extern template struct Optional<U32>;
extern template struct Optional<U64>;
extern template struct List<String>;
extern template struct ListForms<String, std::vector<std::string>>;

}  // namespace codec

}  // namespace qurel::config
