// Typed access to a shared configuration: IConfig is the interface of the object that
// holds it (the session API provides one), GenericConfig a shared handle to it, and
// get_typed<T> reads the JSON text at a path back into a configuration value T with the
// same readers as the JSON5 text, in the strict JSON dialect.
// Thread safety: get_typed takes no lock; the object behind the handle keeps `get`
// consistent.
#pragma once

#include <qurel/config/iconfig.hpp>
#include <qurel/config/json5.hpp>
#include <qurel/config/record.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qurel::config {



namespace detail {

// True while typed access reads a JSON document on this thread: value names then take
// the object form only as one member whose value is null (see qos::Name).
bool reading_typed_json();

class TypedJsonScope {
 public:
  TypedJsonScope();
  ~TypedJsonScope();
  TypedJsonScope(const TypedJsonScope&) = delete;
  TypedJsonScope& operator=(const TypedJsonScope&) = delete;

 private:
  bool previous_;
};

// The reading error of typed access as a QError: "{message} at line {l} column {c}".
QError typed_read_error(ReadError e);

template <class T>
std::expected<T, ReadError> read_value(const J5Value& v) {
  if constexpr (requires { T::record_desc(); }) {
    return read_record<T>(v);
  } else {
    return T::read(v);
  }
}

}  // namespace detail

// Looks `path` up with config->get and reads the text as one JSON value of T (a record,
// or a type with a static read(const J5Value&)). Errors: get's own error, unchanged; a
// text that is not one JSON value of T, with the JSON reader's message and position
// (white space may follow the value, anything else is "trailing characters").
template <class T>
QResult<T> get_typed(const GenericConfig& config, std::string_view path) {
  QUREL_ASSERT(config != nullptr, "typed access needs a configuration object");
  QResult<std::string> text = config->get(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = parse(*text, Dialect::json);
  if (!value) return std::unexpected(detail::typed_read_error(std::move(value.error())));
  detail::TypedJsonScope scope;
  auto out = detail::read_value<T>(*value);
  if (!out) return std::unexpected(detail::typed_read_error(std::move(out.error())));
  return std::move(*out);
}

}  // namespace qurel::config
