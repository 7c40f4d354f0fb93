#include <qurel/protocol/utf8.hpp>

#include <gtest/gtest.h>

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

}  // namespace
