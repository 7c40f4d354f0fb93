// How configuration refusals word what they found and what they expected: the found-value
// descriptions ("integer `5`", "map", ...), lists of accepted names, the quoted form of a
// text with escapes, and the shared refusal templates. Thread safety: pure functions.
#pragma once

#include <qurel/config/json5.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qurel::config {

// "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"a\"", "unit value",
// "sequence", "map". Numbers are taken by their kind first; that can fail with the number
// errors (an integer beyond 64 bits: "error parsing integer"), returned as the message.
std::expected<std::string, std::string_view> describe(const J5Value& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (an empty list gives "").
std::string name_list(std::span<const std::string_view> names);

// The text between double quotes; `"` `\` and the controls escaped (\n \r \t \0, others
// as \u{1b}), every other character as it is.
std::string debug_quote(std::string_view text);

// The texts as a list, each quoted as debug_quote does: ["a", "b"]; an empty list gives [].
std::string debug_list(std::span<const std::string> texts);

// "invalid type: {found}, expected {expected}" placed at `found`; a failure to describe
// `found` gives that failure there instead.
ReadError invalid_type(const J5Value& found, std::string_view expected);

// "invalid value: {found}, expected {expected}" placed at `at`.
ReadError invalid_value(std::string_view found, std::string_view expected, Position at);

}  // namespace qurel::config
