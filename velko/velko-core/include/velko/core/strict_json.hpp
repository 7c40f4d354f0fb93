// Reading the JSON records that the cloud API and operators send: strict JSON (no comments,
// no trailing commas, no JSON5 forms) parsed into a positioned value tree, and the members of
// a record read from an object with exact types:
//   - a required member that is absent: "missing field `token`" (placed at the object);
//   - an optional member may be absent or null;
//   - a listed member given twice: "duplicate field `token`" (placed at the second key);
//   - unknown members are ignored, twice or not;
//   - strings, booleans and numbers only as themselves: "invalid type: string \"a\",
//     expected u64"; unsigned integers refuse a sign, a fraction, an exponent and values
//     beyond their width ("invalid value: integer `256`, expected u8").
// Errors display as "{message} at line {line} column {column}". The first member in text
// order that fails ends the read; what was stored before stays, so callers read into a
// record they drop on error.
// Thread safety: pure functions; a Field refers to the caller's storage.
#pragma once

#include <qurel/config/json5.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velko::core::json {

using qurel::config::J5Value;
using qurel::config::ReadError;

// Parses `text` as one strict JSON value.
std::expected<J5Value, ReadError> parse(std::string_view text);

// One member of a record: its key, whether it must be present, and where its value goes
// (`out` must outlive the read).
class Field {
 public:
  using Read = std::optional<ReadError> (*)(const J5Value& value, void* out);

  Field(std::string_view key, bool required, void* out, Read read)
      : key_(key), required_(required), out_(out), read_(read) {}

  std::string_view key() const { return key_; }
  bool required() const { return required_; }
  std::optional<ReadError> read(const J5Value& value) const { return read_(value, out_); }

 private:
  std::string_view key_;
  bool required_;
  void* out_;
  Read read_;
};

Field required(std::string_view key, std::string& out);
Field required(std::string_view key, bool& out);
Field required(std::string_view key, std::uint8_t& out);
Field required(std::string_view key, std::uint16_t& out);
Field required(std::string_view key, std::uint32_t& out);
Field required(std::string_view key, std::uint64_t& out);
Field required(std::string_view key, std::int64_t& out);
Field required(std::string_view key, double& out);
// A nested value the caller reads itself; `out` points into the parsed tree.
Field required(std::string_view key, const J5Value*& out);

Field optional(std::string_view key, std::optional<std::string>& out);
Field optional(std::string_view key, std::optional<bool>& out);
Field optional(std::string_view key, std::optional<std::uint8_t>& out);
Field optional(std::string_view key, std::optional<std::uint16_t>& out);
Field optional(std::string_view key, std::optional<std::uint32_t>& out);
Field optional(std::string_view key, std::optional<std::uint64_t>& out);
Field optional(std::string_view key, std::optional<std::int64_t>& out);
Field optional(std::string_view key, std::optional<double>& out);
// An optional nested value the caller reads itself: nullptr when null, as it was (start it at
// nullptr) when absent.
Field optional(std::string_view key, const J5Value*& out);

// Reads `fields` from the object `value`; `record` names it in a refusal of another type
// ("invalid type: sequence, expected struct ExchangeResponse").
std::optional<ReadError> read_object(const J5Value& value, std::string_view record, std::initializer_list<Field> fields);
// The same over a table of fields a record keeps (one table for its object and array forms).
std::optional<ReadError> read_object(const J5Value& value, std::string_view record, std::span<const Field> fields);

}  // namespace velko::core::json
