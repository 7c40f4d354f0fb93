// The failures of path insertion and path lookup on configuration records.
// InsertionError displays as its debug form (Str("unknown key")); GetError as the bare
// kind (NoMatchingKey) or, for Other, the cause's text. Thread safety: plain values.
#pragma once

#include <qurel/config/json5.hpp>

#include <fmt/core.h>

#include <string>
#include <utility>

namespace qurel::config {

class InsertionError {
 public:
  enum class Kind : std::uint8_t { json5_err, json_err, str, string, sync_insert_not_available };

  // A value that did not read: its message and position.
  static InsertionError json5_err(ReadError e) { return InsertionError(Kind::json5_err, {}, std::move(e)); }
  // A JSON writer or reader failure.
  static InsertionError json_err(std::string text) { return InsertionError(Kind::json_err, std::move(text)); }
  // A fixed refusal: "unknown key", "Predicate rejected value for {key}".
  static InsertionError str(std::string text) { return InsertionError(Kind::str, std::move(text)); }
  // A refusal composed at run time.
  static InsertionError string(std::string text) { return InsertionError(Kind::string, std::move(text)); }
  static InsertionError sync_insert_not_available() { return InsertionError(Kind::sync_insert_not_available, {}); }

  static InsertionError unknown_key() { return str("unknown key"); }
  static InsertionError predicate_rejected(std::string_view key) {
    return str(fmt::format("Predicate rejected value for {}", key));
  }

  Kind kind() const { return kind_; }
  // The text of str/string/json_err refusals.
  const std::string& text() const { return text_; }
  // The reading error of a json5_err refusal.
  const ReadError& read_error() const { return read_error_; }

  std::string to_string() const;
  bool operator==(const InsertionError&) const = default;

 private:
  InsertionError(Kind kind, std::string text, ReadError e = {})
      : kind_(kind), text_(std::move(text)), read_error_(std::move(e)) {}

  Kind kind_;
  std::string text_;
  ReadError read_error_;
};

class GetError {
 public:
  enum class Kind : std::uint8_t { no_matching_key, type_miss_match, other };

  static GetError no_matching_key() { return GetError(Kind::no_matching_key, {}); }
  static GetError type_miss_match() { return GetError(Kind::type_miss_match, {}); }
  static GetError other(std::string cause) { return GetError(Kind::other, std::move(cause)); }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }

  std::string to_string() const;
  bool operator==(const GetError&) const = default;

 private:
  GetError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string cause_;
};

// The names under which path access is also known.
using PathInsertError = InsertionError;
using PathLookupError = GetError;

}  // namespace qurel::config

template <>
struct fmt::formatter<qurel::config::InsertionError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qurel::config::InsertionError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<qurel::config::GetError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qurel::config::GetError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
