// The configuration record mechanism. A record type declares, once, a descriptor: its
// name, whether it has a default value, whether unknown keys are refused or skipped, and
// an ordered table of fields (member, key, codec, options). Generic code then reads it
// from a JSON5 value, inserts and looks up values by slash-separated key path, writes it
// as compact JSON text (declaration order) or as a JSON value tree (keys sorted), and
// prints it for diagnostics. A record type R provides
//   static const RecordDesc<R>& record_desc();
// (its header needs only record_fwd.hpp) and is default-constructible (its member
// initialisers are its default value).
// Declaring a field generates no code: a field keeps where its member lies in the record
// and a table of its codec's operations, which every field of that codec shares, and the
// generic operations are compiled once, in record.cpp.
// Thread safety: descriptors are immutable once built; records are plain values.
#pragma once

#include <qurel/config/codec.hpp>
#include <qurel/config/path_errors.hpp>
#include <qurel/config/record_fwd.hpp>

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

class FieldDesc;
class RecordDescBase;

namespace codec {
template <class Rec>
struct Record;
}  // namespace codec

namespace detail {

// The operations of one codec on a member reached by its address. Every field of the same
// codec shares one table, whatever record holds it, so a field declaration adds no code.
struct CodecOps {
  // Reads the member from `v`; on error the member is unchanged.
  std::optional<ReadError> (*read)(const FieldDesc&, void* member, const J5Value& v, Position ctx);
  void (*write)(const FieldDesc&, std::string& out, const void* member);
  nlohmann::json (*to_json)(const FieldDesc&, const void* member);
  void (*debug)(const FieldDesc&, std::string& out, const void* member);
  bool (*is_unset)(const FieldDesc&, const void* member);
  std::expected<void, InsertionError> (*insert)(const FieldDesc&, void* member, std::string_view rest,
                                                const J5Value& v);
  std::expected<std::string, GetError> (*get_json)(const FieldDesc&, const void* member, std::string_view rest);
  std::optional<InsertionError> (*deep_check)(const FieldDesc&, const void* member);
};

// A field's check, bool(const T&) for the codec's T, stored without its type; the codec's
// operations convert it back.
using ErasedCheck = void (*)();

// The special members of one record type, reached by address, so that the operations on
// nested records serve every record type.
struct RecordOps {
  void* (*make)();  // a default record, released by destroy
  void* (*clone)(const void* record);
  void (*assign)(void* record, void* from);  // moves `from` into `record`
  void (*destroy)(void* record);
};

// The operations on a field of codec Record<R> without a check, for every R: the nested
// descriptor says what R is.
extern const CodecOps kNestedRecordOps;

template <class C>
struct CodecOpsOf;

}  // namespace detail

// One field of a record: its key and options, where its member lies in the record, and
// the operations of its codec.
class FieldDesc {
 public:
  FieldDesc(std::string_view key, FieldOpts opts, std::size_t offset, const detail::CodecOps& ops,
            detail::ErasedCheck check, const RecordDescBase* nested)
      : key(key), opts(opts), offset_(offset), ops_(&ops), check_(check), nested_(nested) {}

  std::string_view key;
  FieldOpts opts;

  std::string_view check_key() const { return opts.check_name.empty() ? key : opts.check_name; }
  // `record` points to a record of the descriptor this field belongs to (byte offsets into
  // the record, as offsetof gives them).
  void* member(void* record) const { return static_cast<char*>(record) + offset_; }
  const void* member(const void* record) const { return static_cast<const char*>(record) + offset_; }
  const detail::CodecOps& ops() const { return *ops_; }
  // The descriptor of the record this field holds, for fields of codec Record<R> without a
  // check; nullptr otherwise.
  const RecordDescBase* nested() const { return nested_; }
  bool written(const void* record) const {
    return !opts.never_written && !(opts.skip_if_unset && ops_->is_unset(*this, member(record)));
  }

 private:
  template <class C>
  friend struct detail::CodecOpsOf;

  std::size_t offset_;
  const detail::CodecOps* ops_;
  detail::ErasedCheck check_;
  const RecordDescBase* nested_;
};

namespace detail {

// Cuts a path at its first "/": {head, rest}; "k/" gives {"k", ""}.
std::pair<std::string_view, std::string_view> split_path(std::string_view path);

// The first key of `path` after any empty heads (leading or doubled slashes), with the
// rest after it; nothing when the path holds no key.
std::optional<std::pair<std::string_view, std::string_view>> first_key(std::string_view path);

template <class C>
struct CodecOpsOf {
  using T = typename C::value_type;

  static T& at(void* m) { return *static_cast<T*>(m); }
  static const T& at(const void* m) { return *static_cast<const T*>(m); }
  static bool passes(const FieldDesc& f, const T& v) {
    return f.check_ == nullptr || reinterpret_cast<bool (*)(const T&)>(f.check_)(v);
  }

  static std::optional<ReadError> read(const FieldDesc& f, void* m, const J5Value& v, Position ctx) {
    if (f.opts.read_hook) f.opts.read_hook(v);
    auto x = C::read(v, ctx);
    if (!x) return std::move(x.error());
    at(m) = std::move(*x);
    return std::nullopt;
  }
  static void write(const FieldDesc&, std::string& out, const void* m) { C::write(out, at(m)); }
  static nlohmann::json to_json(const FieldDesc&, const void* m) { return C::to_json(at(m)); }
  static void debug(const FieldDesc&, std::string& out, const void* m) { C::debug(out, at(m)); }
  static bool is_unset(const FieldDesc&, const void* m) {
    if constexpr (requires(const T& v) { v.has_value(); }) {
      return !at(m).has_value();
    } else {
      (void)m;
      return false;
    }
  }
  // The deep checks inside `v`, then this field's own when it is deep.
  static std::optional<InsertionError> deep(const FieldDesc& f, const T& v) {
    if constexpr (DeepChecked<C>) {
      if (auto e = C::deep_check(v)) return e;
    }
    if (f.opts.deep_check && !passes(f, v)) return InsertionError::predicate_rejected(f.check_key());
    return std::nullopt;
  }
  static std::optional<InsertionError> deep_check(const FieldDesc& f, const void* m) { return deep(f, at(m)); }

  static std::expected<void, InsertionError> insert(const FieldDesc& f, void* m, std::string_view rest,
                                                    const J5Value& v) {
    if constexpr (PathCodec<C>) {
      if (!f.opts.path_leaf && !rest.empty()) {
        if (!f.opts.deep_check) return C::insert(at(m), rest, v);
        T copy = at(m);
        if (auto e = C::insert(copy, rest, v); !e) return e;
        if (!passes(f, copy)) return std::unexpected(InsertionError::predicate_rejected(f.check_key()));
        at(m) = std::move(copy);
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
    if (!passes(f, *x)) return std::unexpected(InsertionError::predicate_rejected(f.check_key()));
    at(m) = std::move(*x);
    return {};
  }
  static std::expected<std::string, GetError> get_json(const FieldDesc& f, const void* m, std::string_view rest) {
    if constexpr (PathCodec<C>) {
      if (!f.opts.path_leaf && !rest.empty()) return C::get_json(at(m), rest);
    }
    (void)f;
    if (!rest.empty()) return std::unexpected(GetError::no_matching_key());
    std::string out;
    C::write(out, at(m));
    return out;
  }

  static constexpr CodecOps kOps{&read, &write, &to_json, &debug, &is_unset, &insert, &get_json, &deep_check};
};

// The operations of the codecs most fields use are compiled once, in record.cpp.
extern template struct CodecOpsOf<codec::Bool>;
extern template struct CodecOpsOf<codec::String>;
extern template struct CodecOpsOf<codec::U16>;
extern template struct CodecOpsOf<codec::U32>;
extern template struct CodecOpsOf<codec::U64>;
extern template struct CodecOpsOf<codec::I64>;
extern template struct CodecOpsOf<codec::F64>;
extern template struct CodecOpsOf<codec::Optional<codec::Bool>>;
extern template struct CodecOpsOf<codec::Optional<codec::String>>;
extern template struct CodecOpsOf<codec::Optional<codec::U32>>;
extern template struct CodecOpsOf<codec::Optional<codec::U64>>;
extern template struct CodecOpsOf<codec::List<codec::String>>;

template <class M>
struct MemberOf;
template <class T, class Owner>
struct MemberOf<T Owner::*> {
  using type = T;
};
template <class M>
using MemberType = typename MemberOf<M>::type;

// A default record, on which the descriptor measures where each member lies.
template <class Rec>
const Rec& probe() {
  static const Rec r{};
  return r;
}

template <class Rec>
struct RecordOpsOf {
  static void* make() { return new Rec{}; }
  static void* clone(const void* r) { return new Rec(*static_cast<const Rec*>(r)); }
  static void assign(void* r, void* from) { *static_cast<Rec*>(r) = std::move(*static_cast<Rec*>(from)); }
  static void destroy(void* r) { delete static_cast<Rec*>(r); }

  static constexpr RecordOps kOps{&make, &clone, &assign, &destroy};
};

template <class C>
struct IsRecordCodec : std::false_type {};
template <class Rec>
struct IsRecordCodec<codec::Record<Rec>> : std::true_type {};

}  // namespace detail

// The descriptor of any record: what the generic operations below need, whatever the type.
class RecordDescBase {
 public:
  std::string_view name() const { return name_; }
  Defaults defaults() const { return defaults_; }
  UnknownKeys unknown_keys() const { return unknown_; }
  std::span<const FieldDesc> fields() const { return fields_; }
  std::span<const std::string_view> keys() const { return keys_; }
  const FieldDesc* find(std::string_view key) const;
  const detail::RecordOps& record_ops() const { return *record_ops_; }

 protected:
  RecordDescBase(std::string_view name, Defaults defaults, UnknownKeys unknown, const detail::RecordOps& ops)
      : name_(name), defaults_(defaults), unknown_(unknown), record_ops_(&ops) {}
  void add(std::string_view key, FieldOpts opts, std::size_t offset, const detail::CodecOps& ops,
           detail::ErasedCheck check, const RecordDescBase* nested);

 private:
  std::string_view name_;
  Defaults defaults_;
  UnknownKeys unknown_;
  const detail::RecordOps* record_ops_;
  std::vector<FieldDesc> fields_;
  std::vector<std::string_view> keys_;
};

template <class Rec>
class RecordDesc : public RecordDescBase {
 public:
  RecordDesc(std::string_view name, Defaults defaults, UnknownKeys unknown = UnknownKeys::refuse)
      : RecordDescBase(name, defaults, unknown, detail::RecordOpsOf<Rec>::kOps) {}

  // A field: `Member` holds a value of codec C's value type, under `key`.
  template <auto Member, class C>
  [[gnu::always_inline]] RecordDesc& field(std::string_view key, FieldOpts opts = {}) {
    static_assert(std::is_same_v<detail::MemberType<decltype(Member)>, typename C::value_type>,
                  "the member's type is the codec's value type");
    if constexpr (detail::IsRecordCodec<C>::value) {
      add(key, opts, offset_of(Member), detail::kNestedRecordOps, nullptr, &C::value_type::record_desc());
    } else {
      add(key, opts, offset_of(Member), detail::CodecOpsOf<C>::kOps, nullptr, nullptr);
    }
    return *this;
  }

  // A field whose new value must pass `Check` when path insertion stores it; refused with
  // "Predicate rejected value for {key}".
  template <auto Member, class C, bool (*Check)(const typename C::value_type&)>
  [[gnu::always_inline]] RecordDesc& checked_field(std::string_view key, FieldOpts opts = {}) {
    static_assert(std::is_same_v<detail::MemberType<decltype(Member)>, typename C::value_type>,
                  "the member's type is the codec's value type");
    add(key, opts, offset_of(Member), detail::CodecOpsOf<C>::kOps, reinterpret_cast<detail::ErasedCheck>(Check),
        nullptr);
    return *this;
  }

 private:
  // Where `member` lies in a record, in bytes from its start; members of a base count too.
  template <class T, class Owner>
  [[gnu::always_inline]] static std::size_t offset_of(T Owner::*member) {
    static_assert(std::is_base_of_v<Owner, Rec>, "the member belongs to the record");
    const Rec& r = detail::probe<Rec>();
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(r.*member)) - reinterpret_cast<const char*>(&r));
  }
};

// A built descriptor moved to storage that is never freed, for the function-local static
// that `record_desc()` returns:
//   static const RecordDesc<R>& d = never_destroyed(RecordDesc<R>(…).field<…>(…));
// The runtime's threads may still read or write configuration while the exit destroys
// statics, so a descriptor must outlive them.
template <class Rec>
const RecordDesc<Rec>& never_destroyed(RecordDesc<Rec> built) {
  return *new RecordDesc<Rec>(std::move(built));
}

namespace detail {

// The generic operations over any descriptor; `record` points to a record it describes.
std::optional<ReadError> read_fields(const RecordDescBase& d, void* record, const J5Value& v);
std::expected<void, InsertionError> insert(const RecordDescBase& d, void* record, std::string_view path,
                                           const J5Value& value);
std::expected<std::string, GetError> get_json(const RecordDescBase& d, const void* record, std::string_view path);
void write_text(const RecordDescBase& d, std::string& out, const void* record);
nlohmann::json to_value(const RecordDescBase& d, const void* record);
void debug_string(const RecordDescBase& d, std::string& out, const void* record);
std::optional<InsertionError> deep_check_record(const RecordDescBase& d, const void* record);

}  // namespace detail

// Reads a record from one JSON5 value: an object (keys in any order), an array (values in
// declaration order), or a refusal ("invalid type: …, expected struct R"). The first error
// ends the read; nothing of the record remains.
template <class Rec>
std::expected<Rec, ReadError> read_record(const J5Value& v) {
  Rec out{};
  if (auto e = detail::read_fields(Rec::record_desc(), &out, v)) return std::unexpected(std::move(*e));
  return out;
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
  return detail::insert(Rec::record_desc(), &r, path, value);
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
  return detail::get_json(Rec::record_desc(), &r, path);
}

template <class Rec>
void write_text(std::string& out, const Rec& r) {
  detail::write_text(Rec::record_desc(), out, &r);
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
  return detail::to_value(Rec::record_desc(), &r);
}

template <class Rec>
void debug_string(std::string& out, const Rec& r) {
  detail::debug_string(Rec::record_desc(), out, &r);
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
  return detail::deep_check_record(Rec::record_desc(), &r);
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
