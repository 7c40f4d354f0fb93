#include <qurel/config/describe.hpp>
#include <qurel/config/free_json.hpp>
#include <qurel/config/json5.hpp>
#include <qurel/config/numbers.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace json5_test {
namespace {

using namespace qurel::config;

J5Value parse_ok(std::string_view text, Dialect d = Dialect::json5) {
  auto v = parse(text, d);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : J5Value{};
}

nlohmann::json free(std::string_view text) {
  auto v = to_free_json(parse_ok(text));
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

TEST(Json5Reader, Json5FormsReadAsTheirPlainJsonEquivalent) {
  const char* json5 = R"(// leading comment
{
  unquoted: 'single "quoted"', /* block
  comment */ "quoted": [1, 2, 3,],
  hex: 0x1F, neg_hex: 0XfF, lead: .5, trail: 5., plus: +1,
  inf: Infinity, nan: NaN, minus_inf: -Infinity,
  esc: 'tab\tnl\nhex\x41 \u00e9 \ud83d\ude00 \v\0 cont\
inued',
  $id_1: null, nested: {deep: [{x: true},],},
})";
  const char* plain = R"({"unquoted": "single \"quoted\"", "quoted": [1, 2, 3],
    "hex": 31, "neg_hex": 255, "lead": 0.5, "trail": 5.0, "plus": 1,
    "inf": null, "nan": null, "minus_inf": null,
    "esc": "tab\tnl\nhexA \u00e9 \ud83d\ude00 \u000b\u0000 continued",
    "$id_1": null, "nested": {"deep": [{"x": true}]}})";
  EXPECT_EQ(free(json5), nlohmann::json::parse(plain));
}

TEST(Json5Reader, KeepsMemberOrderDuplicatesAndLexemes) {
  J5Value v = parse_ok("{b: 1, a: +0x10, b: 1.50e1}");
  ASSERT_EQ(v.kind, J5Kind::object);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[1].key, "a");
  EXPECT_EQ(v.members[1].value.text, "+0x10");
  EXPECT_EQ(v.members[2].key, "b");
  EXPECT_EQ(v.members[2].value.text, "1.50e1");
}

TEST(Json5Reader, PositionsCountCodePointsAndEveryLineEnd) {
  // "é" and "€" are multi-byte; CR LF is one line end; U+2028 ends a line in JSON5.
  std::string text = "{\"é€\": [1,\r\n  {k: 'x'}],\xe2\x80\xa8 z: null}";
  J5Value v = parse_ok(text);
  ASSERT_EQ(v.members.size(), 2u);
  const J5Member& first = v.members[0];
  EXPECT_EQ(first.key, "é€");
  EXPECT_EQ(first.key_pos, (Position{1, 2}));
  EXPECT_EQ(first.value.pos, (Position{1, 8}));
  EXPECT_EQ(first.value.items[0].pos, (Position{1, 9}));
  const J5Value& inner = first.value.items[1];
  EXPECT_EQ(inner.pos, (Position{2, 3}));
  EXPECT_EQ(inner.members[0].key_pos, (Position{2, 4}));
  EXPECT_EQ(inner.members[0].value.pos, (Position{2, 7}));
  EXPECT_EQ(v.members[1].key_pos, (Position{3, 2}));
  EXPECT_EQ(v.members[1].value.pos, (Position{3, 5}));
}

TEST(Json5Reader, AcceptsByteOrderMarkAndUnicodeKeys) {
  J5Value v = parse_ok("\xef\xbb\xbf{clé: 1, \\u0061b: 2}");
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].key, "clé");
  EXPECT_EQ(v.members[1].key, "ab");
  EXPECT_EQ(v.pos, (Position{1, 2}));
}

struct SyntaxCase {
  const char* name;
  std::string text;
  Dialect dialect;
  std::string message;
  Position at;
};

TEST(Json5Reader, SyntaxErrorsSayWhatWasExpectedWhereTheTextStopsBeingValid) {
  const std::vector<SyntaxCase> cases = {
      {.name = "empty", .text = "", .dialect = Dialect::json5, .message = "expected a value, found end of input", .at = {1, 1}},
      {.name = "unclosed array", .text = "[1,\n 2", .dialect = Dialect::json5, .message = "expected `,` or `]`, found end of input", .at = {2, 3}},
      {.name = "missing colon", .text = "{a 1}", .dialect = Dialect::json5, .message = "expected `:`, found `1`", .at = {1, 4}},
      {.name = "leading zero", .text = "[01]", .dialect = Dialect::json5, .message = "leading zeros are not allowed", .at = {1, 3}},
      {.name = "bare dot", .text = "[.]", .dialect = Dialect::json5, .message = "expected a digit, found `]`", .at = {1, 3}},
      {.name = "number into word", .text = "[1x]", .dialect = Dialect::json5, .message = "expected the end of the number, found `x`", .at = {1, 3}},
      {.name = "line break in string", .text = "'a\nb'", .dialect = Dialect::json5, .message = "line break in string", .at = {1, 3}},
      {.name = "digit escape", .text = "'\\1'", .dialect = Dialect::json5, .message = "expected an escape character, found `1`", .at = {1, 3}},
      {.name = "lone surrogate", .text = "\"a\\ud800\"", .dialect = Dialect::json5, .message = "unpaired surrogate in \\u escape", .at = {1, 3}},
      {.name = "unterminated comment", .text = "1 /* x", .dialect = Dialect::json5, .message = "unterminated block comment", .at = {1, 7}},
      {.name = "second value", .text = "1 2", .dialect = Dialect::json5, .message = "trailing characters", .at = {1, 3}},
      {.name = "invalid utf-8", .text = "{a: 'é\xff'}", .dialect = Dialect::json5, .message = "invalid UTF-8", .at = {1, 7}},
      {.name = "overlong utf-8", .text = "\"\xc0\xaf\"", .dialect = Dialect::json5, .message = "invalid UTF-8", .at = {1, 2}},
      {.name = "json trailing comma", .text = "[1,]", .dialect = Dialect::json, .message = "trailing comma", .at = {1, 4}},
      {.name = "json comment", .text = "// c\n1", .dialect = Dialect::json, .message = "expected a value, found `/`", .at = {1, 1}},
      {.name = "json bare key", .text = "{a: 1}", .dialect = Dialect::json, .message = "expected a string key, found `a`", .at = {1, 2}},
      {.name = "json single quote", .text = "'a'", .dialect = Dialect::json, .message = "expected a value, found `'`", .at = {1, 1}},
      {.name = "json hex", .text = "0x1", .dialect = Dialect::json, .message = "trailing characters", .at = {1, 2}},
      {.name = "json plus", .text = "+1", .dialect = Dialect::json, .message = "expected a value, found `+`", .at = {1, 1}},
      {.name = "json control in string", .text = "\"a\tb\"", .dialect = Dialect::json, .message = "control character in string", .at = {1, 3}},
      {.name = "json trailing characters", .text = "{} x", .dialect = Dialect::json, .message = "trailing characters", .at = {1, 4}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, c.dialect);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().message, c.message) << c.name;
    EXPECT_EQ(v.error().position(), c.at) << c.name;
  }
}

TEST(Json5Reader, ErrorDisplayCarriesThePositionOnlyForJson) {
  auto json5 = parse("[1 2]");
  auto json = parse("[1 2]", Dialect::json);
  ASSERT_FALSE(json5 || json);
  EXPECT_EQ(json5.error().to_string(), "expected `,` or `]`, found `2`");
  EXPECT_EQ(json.error().to_string(), "expected `,` or `]`, found `2` at line 1 column 4");
}

TEST(Json5Reader, RefusesDeepNestingWithoutExhaustingTheStack) {
  std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "nesting too deep");
  EXPECT_EQ(v.error().position(), (Position{1, kMaxDepth + 1}));
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).has_value());
}

// Random byte edits of a sample text: each parse either succeeds or stops with an error
// placed inside the text; nothing crashes (run under ASan/UBSan).
TEST(Json5Reader, MutatedTextsNeverCrashAndErrorsStayInsideTheText) {
  const std::string sample =
      "// c\n{a: [1, -2.5e3, 0xFF, .5, +Infinity, NaN], 'b': \"x\\u00e9\\n\", c: {d: null, e: true},}\n";
  const char alphabet[] = "{}[]:,'\"\\/*-+.0123456789eExXIN \n\r\tua\xc3\xa9\xff\xe2\x80\xa8";
  std::mt19937 rng(20261214);
  int parsed = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = sample;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      std::size_t at = rng() % (text.size() + 1);
      char ch = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: text.insert(at, 1, ch); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = ch; break;
      }
    }
    for (Dialect d : {Dialect::json5, Dialect::json}) {
      auto v = parse(text, d);
      if (v) {
        ++parsed;
        continue;
      }
      ++refused;
      std::size_t lines = 1;
      for (char c : text) lines += c == '\n' || c == '\r';
      EXPECT_GE(v.error().line, 1u);
      EXPECT_LE(v.error().line, lines + 2) << text;
      EXPECT_GE(v.error().col, 1u);
      EXPECT_LE(v.error().col, text.size() + 1) << text;
      EXPECT_FALSE(v.error().message.empty());
    }
  }
  EXPECT_GT(parsed, 0);
  EXPECT_GT(refused, 0);
}

struct NumberCase {
  const char* text;
  std::expected<double, std::string_view> f64;
};

TEST(NumberRules, LexemesReadAsDoublesOrFailWithTheRuleMessage) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<NumberCase> cases = {
      {"2.9", 2.9}, {"-5", -5.0}, {"1e30", 1e30}, {"0x10", 16.0}, {"0XfF", 255.0},
      {"0xFFFFFFFF", 4294967295.0}, {"0x100000000", std::unexpected(kErrHex)},
      {"1e400", std::unexpected(kErrTooLarge)}, {"-1e400", std::unexpected(kErrTooLarge)},
      {"1e-400", 0.0}, {"+1", 1.0}, {".5", 0.5}, {"5.", 5.0},
      {"Infinity", inf}, {"-Infinity", -inf},
      {"+Infinity", std::unexpected(kErrTooLarge)}, {"+NaN", std::unexpected(kErrTooLarge)},
      {"-0x10", std::unexpected(kErrNumber)}, {"abc", std::unexpected(kErrNumber)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_f64(c.text), c.f64) << c.text;
  }
  EXPECT_TRUE(std::isnan(*to_f64("NaN")));
  EXPECT_TRUE(std::isnan(*to_f64("-NaN")));
}

TEST(NumberRules, NonNumbersFailWithErrorParsingNumberAtTheValue) {
  for (const char* text : {"[\"5\"]", "[true]", "[null]", "[[1]]", "[{}]"}) {
    J5Value v = parse_ok(text);
    auto n = read_number(v.items[0]);
    ASSERT_FALSE(n.has_value()) << text;
    EXPECT_EQ(n.error(), ReadError("error parsing number", {1, 2})) << text;
  }
  EXPECT_EQ(read_number(parse_ok("[0x10]").items[0]), 16.0);
}

TEST(NumberRules, SaturatingCastCutsTowardZeroAndClamps) {
  EXPECT_EQ(saturating_cast<std::uint32_t>(2.9), 2u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-5.0), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(1e12), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), UINT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551615.0), UINT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint16_t>(std::nan("")), 0u);
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), INT64_MIN);
  EXPECT_EQ(saturating_cast<std::int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(-1.5), -1);
  EXPECT_EQ(saturating_cast<std::int64_t>(-std::numeric_limits<double>::infinity()), INT64_MIN);
}

TEST(NumberRules, ClassifiesAndReadsIntegersByKind) {
  EXPECT_EQ(classify_number("12"), NumberKind::integer);
  EXPECT_EQ(classify_number("-0xE"), NumberKind::integer);
  EXPECT_EQ(classify_number("1e3"), NumberKind::floating);
  EXPECT_EQ(classify_number("1."), NumberKind::floating);
  EXPECT_EQ(classify_number("-Infinity"), NumberKind::floating);
  EXPECT_EQ(classify_number("NaN"), NumberKind::floating);
  EXPECT_EQ(to_i64_by_kind("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(to_i64_by_kind("+7"), 7);
  EXPECT_EQ(to_i64_by_kind("0x10"), 16);
  EXPECT_EQ(to_i64_by_kind("9223372036854775808"), std::unexpected(kErrInteger));
  EXPECT_EQ(to_i64_by_kind("0x1FFFFFFFF"), std::unexpected(kErrHex));
  EXPECT_EQ(to_i64_by_kind("-0x1"), std::unexpected(kErrNumber));
}

TEST(NumberRules, FloatsPrintInPlainShortestForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2500.0, "2500.0"}, {1.5, "1.5"}, {1e30, "1" + std::string(30, '0') + ".0"},
      {0.001, "0.001"}, {0.1 + 0.2, "0.30000000000000004"}, {-0.0, "-0.0"}, {0.0, "0.0"},
      {-12.25, "-12.25"}, {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_float(d), text);
}

TEST(Describe, FoundValuesAreWordedByKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"true", "boolean `true`"}, {"-5", "integer `-5`"}, {"0x10", "integer `16`"},
      {"1.5", "floating point `1.5`"}, {"2.5e3", "floating point `2500.0`"},
      {"-Infinity", "floating point `-inf`"}, {"NaN", "floating point `NaN`"},
      {"'a\"b'", R"(string "a\"b")"}, {"'a\\\\b\\n\\u001b\\u0085é'", R"(string "a\\b\n\u{1b}\u{85}é")"},
      {"null", "unit value"}, {"[]", "sequence"}, {"{}", "map"},
  };
  for (const auto& [text, description] : cases) {
    EXPECT_EQ(describe(parse_ok(text)), description) << text;
  }
  EXPECT_EQ(describe(parse_ok("99999999999999999999")), std::unexpected(kErrInteger));
  EXPECT_EQ(invalid_type(parse_ok("[1, 'x']").items[1], "a boolean"),
            ReadError(R"(invalid type: string "x", expected a boolean)", {1, 5}));
}

TEST(Describe, NameListsTakeTheOneTwoAndManyShapes) {
  std::vector<std::string_view> names = {"a", "b", "c", "d"};
  EXPECT_EQ(name_list(std::span(names).first(1)), "`a`");
  EXPECT_EQ(name_list(std::span(names).first(2)), "`a` or `b`");
  EXPECT_EQ(name_list(std::span(names).first(3)), "one of `a`, `b`, `c`");
  EXPECT_EQ(name_list(names), "one of `a`, `b`, `c`, `d`");
}

TEST(FreeJson, ConvertsWithLastDuplicateNullForNonFiniteAndSortedKeys) {
  EXPECT_EQ(free("{a:1,a:2}"), nlohmann::json::parse(R"({"a":2})"));
  EXPECT_EQ(free("[NaN, -Infinity, 1.0, 2, 0xFFFFFFFF]"), nlohmann::json::parse("[null,null,1.0,2,4294967295]"));
  EXPECT_TRUE(free("[2]")[0].is_number_integer());
  EXPECT_TRUE(free("[2.0]")[0].is_number_float());
  EXPECT_EQ(dump_json(free("{b: 1, B: 2, a: {z: 0, é: 1, y: 2}}")), R"({"B":2,"a":{"y":2,"z":0,"é":1},"b":1})");
}

TEST(FreeJson, RefusesNumbersOutsideTheIntegerRules) {
  const std::vector<std::pair<std::string, ReadError>> cases = {
      {"{a: [99999999999999999999]}", ReadError("error parsing integer", {1, 6})},
      {"[0x100000000]", ReadError("error parsing hex", {1, 2})},
      {"[-0x10]", ReadError("error parsing number", {1, 2})},
      {"[1e400]", ReadError("error parsing number: too large", {1, 2})},
  };
  for (const auto& [text, error] : cases) {
    auto v = to_free_json(parse_ok(text));
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error(), error) << text;
  }
}

}  // namespace
}  // namespace json5_test
