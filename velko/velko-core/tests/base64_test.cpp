#include <velko/core/base64.hpp>
#include <velko/core/text.hpp>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace base64_test {
namespace {

namespace base64 = velko::core::base64;

// The bytes 0..31, and their canonical encoding.
std::vector<std::uint8_t> key_bytes() {
  std::vector<std::uint8_t> key(32);
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The decoded bytes as text, or the refusal's text.
std::string outcome(const std::expected<std::vector<std::uint8_t>, base64::DecodeError>& r) {
  if (!r) return "refused: " + r.error().to_string();
  return std::string(r->begin(), r->end());
}

TEST(Base64, StandardWithCanonicalPadding) {
  EXPECT_EQ(base64::encode(key_bytes()), kKey);
  EXPECT_EQ(base64::decode(kKey), key_bytes());
  struct Row {
    std::string text;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"YQ==", "a"},
      {"", ""},
      {kKey.substr(0, 43), "refused: missing or invalid padding at offset 43"},
      {kKey.substr(0, 42) + "9=", "refused: non-zero trailing bits at offset 42"},
      {"AB==", "refused: non-zero trailing bits at offset 1"},
      {"YQ=", "refused: missing or invalid padding at offset 2"},
      {"YQ===", "refused: invalid character \"=\" at offset 4"},
      {"A===", "refused: incomplete final group at offset 0"},
      {"-_8=", "refused: invalid character \"-\" at offset 0"},
      {"Y-==", "refused: invalid character \"-\" at offset 1"},
      {"YWJj-_8=", "refused: invalid character \"-\" at offset 4"},
      {kKey + " ", "refused: invalid character \" \" at offset 44"},
      {kKey + "\n", "refused: invalid character \"\\n\" at offset 44"},
      {" " + kKey, "refused: invalid character \" \" at offset 0"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(base64::decode(row.text)), row.outcome) << row.text;
  // A key read with a blank or a line end around it is accepted once trimmed.
  EXPECT_EQ(base64::decode(velko::core::trim_unicode(" " + kKey + "\r\n")), key_bytes());
}

TEST(Base64, UrlSafeWithoutPadding) {
  EXPECT_EQ(base64::encode_url_unpadded(std::string_view("\xfb\xff")), "-_8");
  EXPECT_EQ(base64::encode_url_unpadded(std::string_view("a")), "YQ");
  struct Row {
    std::string text;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"-_8", "\xfb\xff"},
      {"YQ", "a"},
      {"YQ==", "refused: invalid character \"=\" at offset 2"},
      {"+/8", "refused: invalid character \"+\" at offset 0"},
      {"YR", "refused: non-zero trailing bits at offset 1"},
      {"Y", "refused: incomplete final group at offset 0"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(base64::decode_url_unpadded(row.text)), row.outcome) << row.text;
}

}  // namespace
}  // namespace base64_test
