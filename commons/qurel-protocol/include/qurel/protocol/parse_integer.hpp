// parse_integer: the one reader of unsigned integers written as text in locators, endpoint
// settings and link options (DSCP, TTL, buffer sizes, ports, time limits, MTUs, "rel"). Each
// caller states the range, the base and the error texts; nothing else differs between them.
// Thread safety: a pure function.
#pragma once

#include <qurel/result/result.hpp>

#include <cstdint>
#include <string_view>

namespace qurel::protocol {

enum class IntegerBase : std::uint8_t {
  Decimal,
  // "0x"/"0X" hexadecimal, "0b"/"0B" binary, decimal otherwise. The sign comes after the
  // prefix ("0x+1f"), as the digits it precedes.
  Prefixed,
};

// How one integer is written and which values it may take. Each error text may hold one
// "{}", which receives the text as written; the defaults are the usual parser's own words.
struct IntegerRule {
  std::uint64_t max;
  IntegerBase base = IntegerBase::Decimal;
  // One leading "+" before the digits. A "-" is never accepted.
  bool plus = true;
  // Nothing to read: the text (or, after a prefix, its digits) is empty.
  std::string_view empty = "cannot parse integer from empty string";
  // A character that is not a digit of the base, a sign with no digits, or a "-".
  std::string_view invalid = "invalid digit found in string";
  // Well written, but above `max`.
  std::string_view too_large = "number too large to fit in target type";
};

// The value of `text` under `rule`. A text with a bad character is `invalid` even when its
// digits would also be too large. Errors: the rule's texts, nothing else.
QResult<std::uint64_t> parse_integer(std::string_view text, const IntegerRule& rule);

}  // namespace qurel::protocol
