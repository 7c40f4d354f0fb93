// The configuration record mechanism. A record type declares, once, a descriptor: its
// name, whether it has a default value, whether unknown keys are refused or skipped, and
// an ordered table of fields (member, key, codec, options). Generic code then reads it
// from a JSON5 value, inserts and looks up values by slash-separated key path, writes it
// as compact JSON text (declaration order) or as a JSON value tree (keys sorted), and
// prints it for diagnostics. A record type R provides
//   static const RecordDesc<R>& record_desc();
// and is default-constructible (its member initialisers are its default value).
// Thread safety: descriptors are immutable once built; records are plain values.
#pragma once

#include <qurel/config/codec.hpp>
#include <qurel/config/path_errors.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qurel::config {

enum class Defaults : std::uint8_t {
  yes,  // absent keys take the default value's
  no,   // absent required keys are refused; a short array form too
};

enum class UnknownKeys : std::uint8_t { refuse, skip };

struct FieldOpts {
  // In a record without default: an absent key is refused ("missing field").
  bool required = false;
  // A nested record that paths reach only whole (nothing below it).
  bool path_leaf = false;
  // Left out of JSON text and value trees.
  bool never_written = false;
  // Left out of JSON text and value trees while the optional value is unset.
  bool skip_if_unset = false;
  // The field's check also runs when path insertion stores a value below the key, and
  // when it replaces a record above it whole; otherwise only when the key is replaced.
  bool deep_check = false;
  // The key named in "Predicate rejected value for {}"; the field's key when empty.
  std::string_view check_name = {};
  // Runs before the field's value is read (a deprecation warning, for example).
  void (*read_hook)(const J5Value&) = nullptr;
};

template <class Rec>
struct FieldDesc {
  std::string_view key;
  FieldOpts opts;
  std::optional<ReadError> (*read)(const FieldDesc&, Rec&, const J5Value&, Position ctx);
  void (*write)(std::string&, const Rec&);
  nlohmann::json (*to_json)(const Rec&);
  void (*debug)(std::string&, const Rec&);
  bool (*is_unset)(const Rec&);
  std::expected<void, InsertionError> (*insert)(const FieldDesc&, Rec&, std::string_view rest, const J5Value&);
  std::expected<std::string, GetError> (*get_json)(const FieldDesc&, const Rec&, std::string_view rest);
  std::optional<InsertionError> (*deep_check)(const FieldDesc&, const Rec&);

  std::string_view check_key() const { return opts.check_name.empty() ? key : opts.check_name; }
  bool written(const Rec& r) const { return !opts.never_written && !(opts.skip_if_unset && is_unset(r)); }
};

namespace detail {

// Cuts a path at its first "/": {head, rest}; "k/" gives {"k", ""}.
std::pair<std::string_view, std::string_view> split_path(std::string_view path);

// The first key of `path` after any empty heads (leading or doubled slashes), with the
// rest after it; nothing when the path holds no key.
std::optional<std::pair<std::string_view, std::string_view>> first_key(std::string_view path);

ReadError unknown_field(std::string_view key, std::span<const std::string_view> names, Position at);
ReadError duplicate_field(std::string_view key, Position at);
ReadError missing_field(std::string_view key, Position at);
ReadError invalid_length(std::size_t found, std::string_view record, std::size_t keys, Position at);

template <class Rec, auto Member, class C, auto Check>
struct FieldOps {
  using T = typename C::value_type;
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<Rec&>().*Member)>, T>,
                "the member's type is the codec's value type");

  static bool passes(const T& v) {
    if constexpr (std::is_same_v<decltype(Check), std::nullptr_t>) {
      (void)v;
      return true;
    } else {
      return Check(v);
    }
  }
  static std::optional<ReadError> read(const FieldDesc<Rec>& f, Rec& r, const J5Value& v, Position ctx) {
    if (f.opts.read_hook) f.opts.read_hook(v);
    auto x = C::read(v, ctx);
    if (!x) return std::move(x.error());
    r.*Member = std::move(*x);
    return std::nullopt;
  }
  static void write(std::string& out, const Rec& r) { C::write(out, r.*Member); }
  static nlohmann::json to_json(const Rec& r) { return C::to_json(r.*Member); }
  static void debug(std::string& out, const Rec& r) { C::debug(out, r.*Member); }
  static bool is_unset(const Rec& r) {
    if constexpr (requires { (r.*Member).has_value(); }) {
      return !(r.*Member).has_value();
    } else {
      return false;
    }
  }
  // The deep checks inside `v`, then this field's own when it is deep.
  static std::optional<InsertionError> deep(const FieldDesc<Rec>& f, const T& v) {
    if constexpr (DeepChecked<C>) {
      if (auto e = C::deep_check(v)) return e;
    }
    if (f.opts.deep_check && !passes(v)) return InsertionError::predicate_rejected(f.check_key());
    return std::nullopt;
  }
  static std::optional<InsertionError> deep_check(const FieldDesc<Rec>& f, const Rec& r) { return deep(f, r.*Member); }

  static std::expected<void, InsertionError> insert(const FieldDesc<Rec>& f, Rec& r, std::string_view rest,
                                                    const J5Value& v) {
    if constexpr (PathCodec<C>) {
      if (!f.opts.path_leaf && !rest.empty()) {
        if (!f.opts.deep_check) return C::insert(r.*Member, rest, v);
        T copy = r.*Member;
        if (auto e = C::insert(copy, rest, v); !e) return e;
        if (!passes(copy)) return std::unexpected(InsertionError::predicate_rejected(f.check_key()));
        r.*Member = std::move(copy);
        return {};
      }
    }
    if (!rest.empty()) return std::unexpected(InsertionError::unknown_key());
    if (f.opts.read_hook) f.opts.read_hook(v);
    auto x = C::read(v, v.pos);
    if (!x) return std::unexpected(InsertionError::json5_err(std::move(x.error())));
    if constexpr (DeepChecked<C>) {
      if (auto e = C::deep_check(*x)) return std::unexpected(std::move(*e));
    }
    if (!passes(*x)) return std::unexpected(InsertionError::predicate_rejected(f.check_key()));
    r.*Member = std::move(*x);
    return {};
  }
  static std::expected<std::string, GetError> get_json(const FieldDesc<Rec>& f, const Rec& r, std::string_view rest) {
    if constexpr (PathCodec<C>) {
      if (!f.opts.path_leaf && !rest.empty()) return C::get_json(r.*Member, rest);
    }
    (void)f;
    if (!rest.empty()) return std::unexpected(GetError::no_matching_key());
    std::string out;
    C::write(out, r.*Member);
    return out;
  }
};

}  // namespace detail

template <class Rec>
class RecordDesc {
 public:
  RecordDesc(std::string_view name, Defaults defaults, UnknownKeys unknown = UnknownKeys::refuse)
      : name_(name), defaults_(defaults), unknown_(unknown) {}

  // A field: `Member` holds a value of codec C's value type, under `key`.
  template <auto Member, class C>
  RecordDesc& field(std::string_view key, FieldOpts opts = {}) {
    return add<Member, C, nullptr>(key, opts);
  }

  // A field whose new value must pass `Check` (a bool(const T&) function) when path
  // insertion stores it; refused with "Predicate rejected value for {key}".
  template <auto Member, class C, auto Check>
  RecordDesc& checked_field(std::string_view key, FieldOpts opts = {}) {
    return add<Member, C, Check>(key, opts);
  }

  std::string_view name() const { return name_; }
  Defaults defaults() const { return defaults_; }
  UnknownKeys unknown_keys() const { return unknown_; }
  std::span<const FieldDesc<Rec>> fields() const { return fields_; }
  std::span<const std::string_view> keys() const { return keys_; }

  const FieldDesc<Rec>* find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }

 private:
  template <auto Member, class C, auto Check>
  RecordDesc& add(std::string_view key, FieldOpts opts) {
    using Ops = detail::FieldOps<Rec, Member, C, Check>;
    fields_.push_back(FieldDesc<Rec>{key, opts, &Ops::read, &Ops::write, &Ops::to_json, &Ops::debug, &Ops::is_unset,
                                     &Ops::insert, &Ops::get_json, &Ops::deep_check});
    keys_.push_back(key);
    return *this;
  }

  std::string_view name_;
  Defaults defaults_;
  UnknownKeys unknown_;
  std::vector<FieldDesc<Rec>> fields_;
  std::vector<std::string_view> keys_;
};

// Reads a record from one JSON5 value: an object (keys in any order), an array (values in
// declaration order), or a refusal ("invalid type: …, expected struct R"). The first error
// ends the read; nothing of the record remains.
template <class Rec>
std::expected<Rec, ReadError> read_record(const J5Value& v) {
  const RecordDesc<Rec>& d = Rec::record_desc();
  auto fields = d.fields();
  Rec out{};
  if (v.kind == J5Kind::object) {
    std::vector<bool> seen(fields.size());
    for (const J5Member& m : v.members) {
      const FieldDesc<Rec>* f = d.find(m.key);
      if (f == nullptr) {
        if (d.unknown_keys() == UnknownKeys::skip) continue;
        return std::unexpected(detail::unknown_field(m.key, d.keys(), m.key_pos));
      }
      auto index = static_cast<std::size_t>(f - fields.data());
      if (seen[index]) return std::unexpected(detail::duplicate_field(m.key, v.pos));
      seen[index] = true;
      if (auto e = f->read(*f, out, m.value, v.pos)) return std::unexpected(std::move(*e));
    }
    if (d.defaults() == Defaults::no) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].opts.required) return std::unexpected(detail::missing_field(fields[i].key, v.pos));
      }
    }
    return out;
  }
  if (v.kind == J5Kind::array) {
    // Elements are read in order before the end of a short array is noticed, so a wrong
    // element is reported as such even when the array is also too short.
    for (std::size_t i = 0; i < fields.size() && i < v.items.size(); ++i) {
      if (auto e = fields[i].read(fields[i], out, v.items[i], v.pos)) return std::unexpected(std::move(*e));
    }
    if (d.defaults() == Defaults::no && v.items.size() < fields.size()) {
      return std::unexpected(detail::invalid_length(v.items.size(), d.name(), fields.size(), v.pos));
    }
    return out;
  }
  return std::unexpected(invalid_type(v, fmt::format("struct {}", d.name())));
}

// Parses `text` as JSON5 and reads a record from it.
template <class Rec>
std::expected<Rec, ReadError> read_record_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_record<Rec>(*v);
}

// Replaces the value at `path` (relative to the record) by one read from `value`. Errors:
// Str("unknown key") for a path naming no key, Json5Err for a value that does not read,
// Str("Predicate rejected value for {key}") for a refused check. On error `r` is unchanged.
template <class Rec>
std::expected<void, InsertionError> insert(Rec& r, std::string_view path, const J5Value& value) {
  auto key = detail::first_key(path);
  const FieldDesc<Rec>* f = key ? Rec::record_desc().find(key->first) : nullptr;
  if (f == nullptr) return std::unexpected(InsertionError::unknown_key());
  return f->insert(*f, r, key->second, value);
}

// insert() with the value given as JSON5 text; a text that does not parse is Json5Err.
template <class Rec>
std::expected<void, InsertionError> insert_json5(Rec& r, std::string_view path, std::string_view value_text) {
  auto v = parse(value_text);
  if (!v) return std::unexpected(InsertionError::json5_err(std::move(v.error())));
  return insert(r, path, *v);
}

// The compact JSON text of the value at `path`; NoMatchingKey for a path naming nothing
// (the empty path included: a record is looked up through its parent's key).
template <class Rec>
std::expected<std::string, GetError> get_json(const Rec& r, std::string_view path) {
  auto key = detail::first_key(path);
  const FieldDesc<Rec>* f = key ? Rec::record_desc().find(key->first) : nullptr;
  if (f == nullptr) return std::unexpected(GetError::no_matching_key());
  return f->get_json(*f, r, key->second);
}

template <class Rec>
void write_text(std::string& out, const Rec& r) {
  out += '{';
  bool first = true;
  for (const auto& f : Rec::record_desc().fields()) {
    if (!f.written(r)) continue;
    if (!first) out += ',';
    first = false;
    write_json_string(out, f.key);
    out += ':';
    f.write(out, r);
  }
  out += '}';
}

// Compact JSON text, keys in declaration order.
template <class Rec>
std::string write_text(const Rec& r) {
  std::string out;
  write_text(out, r);
  return out;
}

// A JSON value tree; its objects order their keys by their bytes.
template <class Rec>
nlohmann::json to_value(const Rec& r) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : Rec::record_desc().fields()) {
    if (f.written(r)) out[std::string(f.key)] = f.to_json(r);
  }
  return out;
}

template <class Rec>
void debug_string(std::string& out, const Rec& r) {
  const RecordDesc<Rec>& d = Rec::record_desc();
  out += d.name();
  if (d.fields().empty()) return;
  out += " {";
  bool first = true;
  for (const auto& f : d.fields()) {
    out += first ? " " : ", ";
    first = false;
    out += f.key;
    out += ": ";
    f.debug(out, r);
  }
  out += " }";
}

// The one-line diagnostic form: TcpConf { so_sndbuf: None, so_rcvbuf: Some(65536) }.
template <class Rec>
std::string debug_string(const Rec& r) {
  std::string out;
  debug_string(out, r);
  return out;
}

// The deep checks of every field at or below `r` (see FieldOpts::deep_check).
template <class Rec>
std::optional<InsertionError> deep_check_record(const Rec& r) {
  for (const auto& f : Rec::record_desc().fields()) {
    if (auto e = f.deep_check(f, r)) return e;
  }
  return std::nullopt;
}

namespace codec {

// A nested record, with path access below its key.
template <class Rec>
struct Record {
  using value_type = Rec;
  static std::expected<Rec, ReadError> read(const J5Value& v, Position) { return read_record<Rec>(v); }
  static void write(std::string& out, const Rec& r) { write_text(out, r); }
  static nlohmann::json to_json(const Rec& r) { return to_value(r); }
  static void debug(std::string& out, const Rec& r) { debug_string(out, r); }
  static std::expected<void, InsertionError> insert(Rec& r, std::string_view path, const J5Value& v) {
    return config::insert(r, path, v);
  }
  static std::expected<std::string, GetError> get_json(const Rec& r, std::string_view path) {
    return config::get_json(r, path);
  }
  static std::optional<InsertionError> deep_check(const Rec& r) { return deep_check_record(r); }
};

}  // namespace codec

}  // namespace qurel::config
