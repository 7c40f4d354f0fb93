#include <qurel/config/describe.hpp>
#include <qurel/config/record.hpp>

#include <fmt/core.h>

namespace qurel::config {

const FieldDesc* RecordDescBase::find(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

void RecordDescBase::add(std::string_view key, FieldOpts opts, std::size_t offset, const detail::CodecOps& ops,
                         detail::ErasedCheck check, const RecordDescBase* nested) {
  fields_.emplace_back(key, opts, offset, ops, check, nested);
  keys_.push_back(key);
}

namespace detail {

namespace {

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

// The field a path starts with; nothing when the path names no key of `d`.
const FieldDesc* field_at(const RecordDescBase& d, std::string_view path, std::string_view& rest) {
  auto key = first_key(path);
  if (!key) return nullptr;
  rest = key->second;
  return d.find(key->first);
}

}  // namespace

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

std::optional<ReadError> read_fields(const RecordDescBase& d, void* record, const J5Value& v) {
  auto fields = d.fields();
  if (v.kind == J5Kind::object) {
    std::vector<bool> seen(fields.size());
    for (const J5Member& m : v.members) {
      const FieldDesc* f = d.find(m.key);
      if (f == nullptr) {
        if (d.unknown_keys() == UnknownKeys::skip) continue;
        return unknown_field(m.key, d.keys(), m.key_pos);
      }
      auto index = static_cast<std::size_t>(f - fields.data());
      if (seen[index]) return duplicate_field(m.key, v.pos);
      seen[index] = true;
      if (auto e = f->ops().read(*f, f->member(record), m.value, v.pos)) return e;
    }
    if (d.defaults() == Defaults::no) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].opts.required) return missing_field(fields[i].key, v.pos);
      }
    }
    return std::nullopt;
  }
  if (v.kind == J5Kind::array) {
    // Elements are read in order before the end of a short array is noticed, so a wrong
    // element is reported as such even when the array is also too short.
    for (std::size_t i = 0; i < fields.size() && i < v.items.size(); ++i) {
      const FieldDesc& f = fields[i];
      if (auto e = f.ops().read(f, f.member(record), v.items[i], v.pos)) return e;
    }
    if (d.defaults() == Defaults::no && v.items.size() < fields.size()) {
      return invalid_length(v.items.size(), d.name(), fields.size(), v.pos);
    }
    return std::nullopt;
  }
  return invalid_type(v, fmt::format("struct {}", d.name()));
}

std::expected<void, InsertionError> insert(const RecordDescBase& d, void* record, std::string_view path,
                                           const J5Value& value) {
  std::string_view rest;
  const FieldDesc* f = field_at(d, path, rest);
  if (f == nullptr) return std::unexpected(InsertionError::unknown_key());
  return f->ops().insert(*f, f->member(record), rest, value);
}

std::expected<std::string, GetError> get_json(const RecordDescBase& d, const void* record, std::string_view path) {
  std::string_view rest;
  const FieldDesc* f = field_at(d, path, rest);
  if (f == nullptr) return std::unexpected(GetError::no_matching_key());
  return f->ops().get_json(*f, f->member(record), rest);
}

void write_text(const RecordDescBase& d, std::string& out, const void* record) {
  out += '{';
  bool first = true;
  for (const auto& f : d.fields()) {
    if (!f.written(record)) continue;
    if (!first) out += ',';
    first = false;
    write_json_string(out, f.key);
    out += ':';
    f.ops().write(f, out, f.member(record));
  }
  out += '}';
}

nlohmann::json to_value(const RecordDescBase& d, const void* record) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : d.fields()) {
    if (f.written(record)) out[std::string(f.key)] = f.ops().to_json(f, f.member(record));
  }
  return out;
}

void debug_string(const RecordDescBase& d, std::string& out, const void* record) {
  out += d.name();
  if (d.fields().empty()) return;
  out += " {";
  bool first = true;
  for (const auto& f : d.fields()) {
    out += first ? " " : ", ";
    first = false;
    out += f.key;
    out += ": ";
    f.ops().debug(f, out, f.member(record));
  }
  out += " }";
}

std::optional<InsertionError> deep_check_record(const RecordDescBase& d, const void* record) {
  for (const auto& f : d.fields()) {
    if (auto e = f.ops().deep_check(f, f.member(record))) return e;
  }
  return std::nullopt;
}

// The operations on nested records (kNestedRecordOps): those of CodecOpsOf<Record<R>> for a
// field without a check, with R's special members taken from its descriptor.
namespace {

// A record of `d` on the heap, released on scope exit.
class TempRecord {
 public:
  TempRecord(const RecordDescBase& d, void* record) : d_(d), record_(record) {}
  ~TempRecord() { d_.record_ops().destroy(record_); }
  TempRecord(const TempRecord&) = delete;
  TempRecord& operator=(const TempRecord&) = delete;
  void* get() const { return record_; }

 private:
  const RecordDescBase& d_;
  void* record_;
};

std::optional<ReadError> nested_read(const FieldDesc& f, void* m, const J5Value& v, Position) {
  if (f.opts.read_hook) f.opts.read_hook(v);
  const RecordDescBase& d = *f.nested();
  TempRecord x(d, d.record_ops().make());
  if (auto e = read_fields(d, x.get(), v)) return e;
  d.record_ops().assign(m, x.get());
  return std::nullopt;
}

void nested_write(const FieldDesc& f, std::string& out, const void* m) { write_text(*f.nested(), out, m); }

nlohmann::json nested_to_json(const FieldDesc& f, const void* m) { return to_value(*f.nested(), m); }

void nested_debug(const FieldDesc& f, std::string& out, const void* m) { debug_string(*f.nested(), out, m); }

bool nested_is_unset(const FieldDesc&, const void*) { return false; }

std::expected<void, InsertionError> nested_insert(const FieldDesc& f, void* m, std::string_view rest,
                                                  const J5Value& v) {
  const RecordDescBase& d = *f.nested();
  if (!f.opts.path_leaf && !rest.empty()) {
    if (!f.opts.deep_check) return insert(d, m, rest, v);
    TempRecord copy(d, d.record_ops().clone(m));
    if (auto e = insert(d, copy.get(), rest, v); !e) return e;
    d.record_ops().assign(m, copy.get());
    return {};
  }
  if (!rest.empty()) return std::unexpected(InsertionError::unknown_key());
  if (f.opts.read_hook) f.opts.read_hook(v);
  TempRecord x(d, d.record_ops().make());
  if (auto e = read_fields(d, x.get(), v)) return std::unexpected(InsertionError::json5_err(std::move(*e)));
  if (auto e = deep_check_record(d, x.get())) return std::unexpected(std::move(*e));
  d.record_ops().assign(m, x.get());
  return {};
}

std::expected<std::string, GetError> nested_get_json(const FieldDesc& f, const void* m, std::string_view rest) {
  const RecordDescBase& d = *f.nested();
  if (!f.opts.path_leaf && !rest.empty()) return get_json(d, m, rest);
  if (!rest.empty()) return std::unexpected(GetError::no_matching_key());
  std::string out;
  write_text(d, out, m);
  return out;
}

std::optional<InsertionError> nested_deep_check(const FieldDesc& f, const void* m) {
  return deep_check_record(*f.nested(), m);
}

}  // namespace

template struct CodecOpsOf<codec::Bool>;
template struct CodecOpsOf<codec::String>;
template struct CodecOpsOf<codec::U16>;
template struct CodecOpsOf<codec::U32>;
template struct CodecOpsOf<codec::U64>;
template struct CodecOpsOf<codec::I64>;
template struct CodecOpsOf<codec::F64>;
template struct CodecOpsOf<codec::Optional<codec::Bool>>;
template struct CodecOpsOf<codec::Optional<codec::String>>;
template struct CodecOpsOf<codec::Optional<codec::U32>>;
template struct CodecOpsOf<codec::Optional<codec::U64>>;
template struct CodecOpsOf<codec::List<codec::String>>;

const CodecOps kNestedRecordOps{&nested_read,     &nested_write,  &nested_to_json,  &nested_debug,
                                &nested_is_unset, &nested_insert, &nested_get_json, &nested_deep_check};

}  // namespace detail

}  // namespace qurel::config
