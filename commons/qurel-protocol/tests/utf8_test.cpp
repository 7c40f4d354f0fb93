#include <qurel/protocol/utf8.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace {

using qurel::protocol::utf8_lossy;

TEST(Utf8Lossy, ReplacesEachIllFormedPartWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {.name = "valid text unchanged", .in = "/usr/lib/caf\xC3\xA9/x", .out = "/usr/lib/caf\xC3\xA9/x"},
      {.name = "lone continuation byte", .in = "a\x80z", .out = "a" + r + "z"},
      {.name = "byte never in text", .in = "a\xFFz", .out = "a" + r + "z"},
      {.name = "truncated three-byte sequence counts once", .in = "a\xE2\x82z", .out = "a" + r + "z"},
      {.name = "truncated at the end", .in = "a\xF0\x9F\x98", .out = "a" + r},
      {.name = "overlong form: each byte", .in = "\xC0\xAF", .out = r + r},
      {.name = "surrogate: lead byte, then two stray bytes", .in = "\xED\xA0\x80", .out = r + r + r},
      {.name = "valid four-byte sequence after a bad byte",
       .in = "\xFE\xF0\x9F\x98\x80",
       .out = r + "\xF0\x9F\x98\x80"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(utf8_lossy(row.in), row.out) << row.name;
    EXPECT_TRUE(qurel::protocol::is_valid_utf8(utf8_lossy(row.in))) << row.name;
  }
}

TEST(Utf8FirstInvalid, GivesTheOffsetOfTheFirstIllFormedSequence) {
  struct Row {
    const char* name;
    std::string in;
    std::optional<std::size_t> at;
  };
  const Row rows[] = {
      {.name = "empty", .in = "", .at = std::nullopt},
      {.name = "valid mixed text", .in = "{\"caf\xC3\xA9\": \"\xF0\x9F\x98\x80\"}", .at = std::nullopt},
      {.name = "lone continuation first", .in = "\x80" "abc", .at = 0},
      {.name = "after a long ASCII run", .in = "0123456789a\xFFz", .at = 11},
      {.name = "after a valid two-byte sequence", .in = "\xC3\xA9\xC0\xAF", .at = 2},
      {.name = "surrogate", .in = "ab\xED\xA0\x80", .at = 2},
      {.name = "above U+10FFFF", .in = "\xF4\x90\x80\x80", .at = 0},
      {.name = "cut short by the end", .in = "0123456789\xE2\x82", .at = 10},
  };
  for (const auto& row : rows) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(row.in.data()), row.in.size());
    EXPECT_EQ(qurel::protocol::first_invalid_utf8(bytes), row.at) << row.name;
    EXPECT_EQ(qurel::protocol::is_valid_utf8(row.in), !row.at.has_value()) << row.name;
  }
}

}  // namespace
