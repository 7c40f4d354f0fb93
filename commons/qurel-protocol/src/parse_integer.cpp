#include <qurel/protocol/parse_integer.hpp>

#include <string>

namespace qurel::protocol {

namespace {

// The rule's text with its "{}" (if any) replaced by the text as written. No format
// language: the written text may hold braces of its own.
QError rule_error(std::string_view pattern, std::string_view written) {
  std::string message(pattern);
  if (const std::size_t at = message.find("{}"); at != std::string::npos) {
    message.replace(at, 2, written);
  }
  return QError(std::move(message));
}

// The value of `c` as a digit, or a value no base reaches.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 255;
}

}  // namespace

QResult<std::uint64_t> parse_integer(std::string_view text, const IntegerRule& rule) {
  const std::string_view written = text;
  unsigned base = 10;
  if (rule.base == IntegerBase::Prefixed && text.size() >= 2 && text[0] == '0') {
    if (text[1] == 'x' || text[1] == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (text[1] == 'b' || text[1] == 'B') {
      base = 2;
      text.remove_prefix(2);
    }
  }
  const bool signed_text = rule.plus && !text.empty() && text.front() == '+';
  if (signed_text) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::unexpected(rule_error(signed_text ? rule.invalid : rule.empty, written));
  }
  // Every character first, so that a bad one is named even after too many digits.
  for (const char c : text) {
    if (digit_value(c) >= base) {
      return std::unexpected(rule_error(rule.invalid, written));
    }
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const std::uint64_t digit = digit_value(c);
    if (digit > rule.max || value > (rule.max - digit) / base) {
      return std::unexpected(rule_error(rule.too_large, written));
    }
    value = value * base + digit;
  }
  return value;
}

}  // namespace qurel::protocol
