#include <qurel/protocol/parse_integer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace qurel::protocol;

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// The value, or "error: " and the message.
std::string read(std::string_view text, const IntegerRule& rule) {
  const qurel::QResult<std::uint64_t> value = parse_integer(text, rule);
  return value ? std::to_string(*value) : "error: " + value.error().message();
}

TEST(ParseInteger, ReadsEachBaseWithinItsRange) {
  const IntegerRule u32{.max = kU32};
  const IntegerRule prefixed{.max = kU32, .base = IntegerBase::Prefixed};
  const IntegerRule u64{.max = kU64};
  const struct {
    const char* name;
    std::string_view text;
    IntegerRule rule;
    std::string expected;
  } cases[] = {
      {.name = "decimal", .text = "46", .rule = u32, .expected = "46"},
      {.name = "leading zeros", .text = "007", .rule = u32, .expected = "7"},
      {.name = "one plus", .text = "+5", .rule = u32, .expected = "5"},
      {.name = "two plus", .text = "++5", .rule = u32, .expected = "error: invalid digit found in string"},
      {.name = "plus alone", .text = "+", .rule = u32, .expected = "error: invalid digit found in string"},
      {.name = "minus", .text = "-1", .rule = u32, .expected = "error: invalid digit found in string"},
      {.name = "minus zero", .text = "-0", .rule = u32, .expected = "error: invalid digit found in string"},
      {.name = "empty", .text = "", .rule = u32, .expected = "error: cannot parse integer from empty string"},
      {.name = "space", .text = " 1", .rule = u32, .expected = "error: invalid digit found in string"},
      {.name = "u32 max", .text = "4294967295", .rule = u32, .expected = "4294967295"},
      {.name = "u32 max + 1", .text = "4294967296", .rule = u32, .expected = "error: number too large to fit in target type"},
      {.name = "u64 max", .text = "18446744073709551615", .rule = u64, .expected = "18446744073709551615"},
      {.name = "u64 max + 1", .text = "18446744073709551616", .rule = u64,
       .expected = "error: number too large to fit in target type"},
      {.name = "far past u64", .text = "99999999999999999999999", .rule = u64,
       .expected = "error: number too large to fit in target type"},
      {.name = "bad digit after too many", .text = "99999999999999999999x", .rule = u64,
       .expected = "error: invalid digit found in string"},
      {.name = "small range", .text = "2", .rule = {.max = 1}, .expected = "error: number too large to fit in target type"},
      {.name = "range of zero", .text = "0", .rule = {.max = 0}, .expected = "0"},
      {.name = "digit above a zero range", .text = "9", .rule = {.max = 0},
       .expected = "error: number too large to fit in target type"},
      {.name = "hex in decimal", .text = "0x10", .rule = u32, .expected = "error: invalid digit found in string"},
      {.name = "hex", .text = "0x2e", .rule = prefixed, .expected = "46"},
      {.name = "hex upper", .text = "0XFF", .rule = prefixed, .expected = "255"},
      {.name = "binary", .text = "0b101110", .rule = prefixed, .expected = "46"},
      {.name = "binary upper", .text = "0B1", .rule = prefixed, .expected = "1"},
      {.name = "binary bad digit", .text = "0b102", .rule = prefixed, .expected = "error: invalid digit found in string"},
      {.name = "hex letter in decimal", .text = "1f", .rule = prefixed, .expected = "error: invalid digit found in string"},
      {.name = "bare prefix", .text = "0x", .rule = prefixed, .expected = "error: cannot parse integer from empty string"},
      {.name = "plus after prefix", .text = "0x+1f", .rule = prefixed, .expected = "31"},
      {.name = "plus before prefix", .text = "+0x1f", .rule = prefixed, .expected = "error: invalid digit found in string"},
      {.name = "zero", .text = "0", .rule = prefixed, .expected = "0"},
      {.name = "hex past u32", .text = "0x100000000", .rule = prefixed,
       .expected = "error: number too large to fit in target type"},
      {.name = "plus refused", .text = "+5", .rule = {.max = kU64, .plus = false},
       .expected = "error: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.text, c.rule), c.expected) << c.name;
  }
}

TEST(ParseInteger, ErrorTextsAreTheCallersWithTheTextAsWritten) {
  const IntegerRule rule{.max = 65535,
                         .empty = "no value",
                         .invalid = "bad port {} here",
                         .too_large = "{} is above 65535"};
  EXPECT_EQ(read("", rule), "error: no value");
  EXPECT_EQ(read("8o", rule), "error: bad port 8o here");
  EXPECT_EQ(read("65536", rule), "error: 65536 is above 65535");
  EXPECT_EQ(read("65535", rule), "65535");
  // Braces in the text are the text's own, never a format.
  EXPECT_EQ(read("{}{", rule), "error: bad port {}{ here");
}

}  // namespace
