#include <velko/core/json_write.hpp>
#include <velko/core/strict_json.hpp>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace strict_json_test {
namespace {

namespace json = velko::core::json;

struct Sample {
  std::string token;
  std::optional<std::string> org_id;
  std::uint64_t expires_at = 0;
  std::optional<std::uint8_t> level;
};

// The record read from `text`, or the refusal's display text.
std::expected<Sample, std::string> read(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().to_string());
  Sample out;
  if (auto error = json::read_object(*value, "Sample",
                                     {json::required("token", out.token), json::optional("org_id", out.org_id),
                                      json::required("expires_at", out.expires_at),
                                      json::optional("level", out.level)})) {
    return std::unexpected(error->to_string());
  }
  return out;
}

TEST(StrictJson, RefusalsWithTheirPositions) {
  struct Row {
    const char* text;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {R"({"org_id":"o","expires_at":1})", "missing field `token` at line 1 column 1"},
      {R"({"token":"t","expires_at":1,"token":"u"})", "duplicate field `token` at line 1 column 29"},
      {R"({"token":"t","expires_at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"token":"t","expires_at":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {R"({"token":"t","expires_at":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 27"},
      {R"({"token":"t","expires_at":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 27"},
      {R"({"token":"t","expires_at":1,"level":256})", "invalid value: integer `256`, expected u8 at line 1 column 37"},
      {R"({"token":"t","expires_at":"a"})", "invalid type: string \"a\", expected u64 at line 1 column 27"},
      {R"({"token":5,"expires_at":1})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":null,"expires_at":1})", "invalid type: unit value, expected a string at line 1 column 10"},
      {"[\"t\",1]", "invalid type: sequence, expected struct Sample at line 1 column 1"},
      {"{\n  \"token\": \"t\",\n  \"expires_at\": true\n}",
       "invalid type: boolean `true`, expected u64 at line 3 column 17"},
  };
  for (const Row& row : rows) {
    const auto sample = read(row.text);
    ASSERT_FALSE(sample) << row.text;
    EXPECT_EQ(sample.error(), row.refusal) << row.text;
  }
}

TEST(StrictJson, MalformedAndTruncatedTextIsRefusedWithItsPosition) {
  for (const char* text : {R"({"token":"t","expires_at":1)", R"({"token":"t",})", "{'token':'t'}", ""}) {
    const auto sample = read(text);
    ASSERT_FALSE(sample) << text;
    EXPECT_NE(sample.error().find(" at line 1 column "), std::string::npos) << sample.error();
  }
}

TEST(StrictJson, OptionalNullAbsentUnknownAndExtremeValues) {
  const auto sample = read(
      R"({"other":[1,{"x":2}],"token":"t","org_id":null,"other":3,"expires_at":18446744073709551615,"level":255})");
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->token, "t");
  EXPECT_EQ(sample->org_id, std::nullopt);
  EXPECT_EQ(sample->expires_at, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(sample->level, 255);
  const auto bare = read(R"({"token":"","expires_at":0,"org_id":"o"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->org_id, "o");
  EXPECT_EQ(bare->level, std::nullopt);
}

TEST(StrictJson, OptionalNestedValueIsAbsentWhenNullOrMissing) {
  struct Row {
    const char* text;
    const char* nested;  // the nested value's kind, nullptr for none
  };
  const std::vector<Row> rows = {
      {R"({})", nullptr},
      {R"({"size":null})", nullptr},
      {R"({"size":[1,2]})", "array"},
      {R"({"size":{"w":1}})", "object"},
  };
  for (const Row& row : rows) {
    const auto value = json::parse(row.text);
    ASSERT_TRUE(value) << row.text;
    const json::J5Value* size = nullptr;
    ASSERT_EQ(json::read_object(*value, "Sized", {json::optional("size", size)}), std::nullopt) << row.text;
    if (row.nested == nullptr) {
      EXPECT_EQ(size, nullptr) << row.text;
    } else {
      ASSERT_NE(size, nullptr) << row.text;
      EXPECT_EQ(size->kind == qurel::config::J5Kind::array ? "array" : "object", std::string(row.nested));
    }
  }
  // A null read after a value (the array form of a record reuses its fields) resets it.
  const auto null = json::parse("null");
  ASSERT_TRUE(null);
  const json::J5Value* reset = &*null;
  EXPECT_EQ(json::optional("size", reset).read(*null), std::nullopt);
  EXPECT_EQ(reset, nullptr);
  const auto twice = json::parse(R"({"size":[1],"size":null})");
  ASSERT_TRUE(twice);
  const json::J5Value* size = nullptr;
  const auto error = json::read_object(*twice, "Sized", {json::optional("size", size)});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "duplicate field `size` at line 1 column 13");
}

TEST(JsonWrite, NumbersOrderAndInvalidUtf8) {
  nlohmann::json sorted;
  sorted["b"] = json::f32(0.1f);
  sorted["a"] = json::f32(std::nanf(""));
  sorted["c"] = json::f32(std::numeric_limits<float>::infinity());
  sorted["d"] = json::f32(-1.25e-7f);
  EXPECT_EQ(json::write(sorted), R"({"a":null,"b":0.1,"c":null,"d":-1.25e-07})");

  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = nlohmann::ordered_json::array({"x", true});
  EXPECT_EQ(json::write(ordered), R"({"b":1,"a":["x",true]})");

  nlohmann::json bad;
  bad["endpoint"] = "quic/\xff";
  const auto refused = json::write(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("invalid UTF-8 byte"), std::string::npos) << refused.error().text;
}

}  // namespace
}  // namespace strict_json_test
