// The configuration text reader: JSON5 (or strict JSON) text parsed into a positioned
// value tree. Each value keeps where it starts (line and column, both from 1, columns in
// code points), object members stay in text order with duplicates, and numbers stay as
// the lexeme written, so that later readers can place and word their refusals exactly.
// Thread safety: parse() is reentrant; a J5Value is a plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::config {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t col = 1;
  bool operator==(const Position&) const = default;
};

// JSON5 for configuration text; strict JSON for typed access to JSON documents.
enum class Dialect : std::uint8_t { json5, json };

// A refusal of configuration text: a message and the place it concerns. Its display is
// the message alone for JSON5 and "{message} at line {line} column {col}" for JSON.
struct ReadError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t col = 0;
  Dialect dialect = Dialect::json5;

  ReadError() = default;
  ReadError(std::string msg, Position at, Dialect d = Dialect::json5)
      : message(std::move(msg)), line(at.line), col(at.col), dialect(d) {}

  Position position() const { return {line, col}; }
  std::string to_string() const;
  bool operator==(const ReadError&) const = default;
};

enum class J5Kind : std::uint8_t { null, boolean, number, string, array, object };

struct J5Member;

struct J5Value {
  J5Kind kind = J5Kind::null;
  Position pos;
  bool boolean = false;
  // string: the decoded text (valid UTF-8); number: the lexeme as written, sign included
  // ("+1", "-0x1F", ".5", "-Infinity").
  std::string text;
  std::vector<J5Value> items;     // array elements
  std::vector<J5Member> members;  // object members, in text order, duplicates kept

  bool is_null() const { return kind == J5Kind::null; }
};

struct J5Member {
  std::string key;  // decoded
  Position key_pos;
  J5Value value;
};

// Parses one value that fills the whole text (surrounding white space and, in JSON5,
// comments allowed). Errors: a ReadError placed where the text stops being valid, with a
// description of what was expected there. Refuses invalid UTF-8 and unpaired surrogate
// escapes, so every decoded string is valid UTF-8; nests at most kMaxDepth levels.
std::expected<J5Value, ReadError> parse(std::string_view text, Dialect dialect = Dialect::json5);

inline constexpr int kMaxDepth = 256;
// The refusal of text nested deeper than that.
inline constexpr std::string_view kNestingTooDeep = "nesting too deep";

}  // namespace qurel::config
