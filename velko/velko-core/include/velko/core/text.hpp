// Small text helpers shared by the application layer: the Unicode white-space trim, ASCII
// lower-casing and an ASCII case-insensitive comparison, and the quoted debug form of a text (the configuration's own,
// used as it is).
// Thread safety: pure functions.
#pragma once

#include <qurel/config/describe.hpp>

#include <string>
#include <string_view>

namespace velko::core {

// `text` without the Unicode White_Space characters at its ends: the ASCII ones (tab, line
// feed, vertical tab, form feed, carriage return, space) and U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 in UTF-8. The view borrows `text`.
std::string_view trim_unicode(std::string_view text);

// `text` with its ASCII capitals made small; every other byte as it is.
std::string ascii_lower(std::string_view text);

// True when `text`, with its ASCII capitals made small (every other byte as it is), equals
// `lower`, which is written in lower case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower);

// The text between double quotes with `"`, `\` and the control characters escaped.
using qurel::config::debug_quote;

}  // namespace velko::core
