#include <qurel/protocol/qurel_id.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using qurel::protocol::QurelIdProto;

QurelIdProto id_of(std::string_view text) {
  auto id = QurelIdProto::from_str(text);
  EXPECT_TRUE(id.has_value()) << text;
  return *id;
}

TEST(QurelIdProto, RandomIdsReadBackFromTheirDisplay) {
  for (int i = 0; i < 200; ++i) {
    const QurelIdProto id = QurelIdProto::rand();
    const std::string text = fmt::format("{}", id);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.front(), '0') << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    auto back = QurelIdProto::from_str(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, id);
  }
}

TEST(QurelIdProto, StoresTheValueLeastSignificantByteFirst) {
  const QurelIdProto one = id_of("1");
  EXPECT_EQ(one.to_le_bytes()[0], 1);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.to_string(), "1");

  const QurelIdProto id = id_of("a0b1c2");
  EXPECT_EQ(std::vector<std::uint8_t>(id.significant_bytes().begin(), id.significant_bytes().end()),
            (std::vector<std::uint8_t>{0xc2, 0xb1, 0xa0}));
  EXPECT_EQ(id.to_string(), "a0b1c2");

  const std::string max(32, 'f');
  EXPECT_EQ(id_of(max).size(), 16u);
  EXPECT_EQ(id_of(max).to_string(), max);
  EXPECT_EQ(id_of("+a").to_string(), "a");
}

TEST(QurelIdProto, RefusesBadTextWithTheCause) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string too_long = "1" + std::string(32, '0');
  const std::vector<Case> cases = {
      {"A1", "Invalid id: A1 - uppercase hexadecimal is not accepted, use lowercase"},
      {"1aG", "Invalid id: 1aG - uppercase hexadecimal is not accepted, use lowercase"},
      {"", "Invalid id:  - Empty strings are not valid"},
      {"0a", "Invalid id: 0a - Leading 0s are not valid"},
      {"0", "Invalid id: 0 - Leading 0s are not valid"},
      {"+0", "Invalid id: +0 - The value 0 is not valid"},
      {"+", "Invalid id: + - invalid digit found in string"},
      {"-1", "Invalid id: -1 - invalid digit found in string"},
      {"1g", "Invalid id: 1g - invalid digit found in string"},
      {"++1", "Invalid id: ++1 - invalid digit found in string"},
      {too_long, "Invalid id: " + too_long + " - number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto id = QurelIdProto::from_str(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().message(), c.message);
  }
}

TEST(QurelIdProto, ReadsOneToSixteenBytesLeastSignificantFirst) {
  const std::array<std::uint8_t, 2> two = {0x34, 0x12};
  auto id = QurelIdProto::try_from(two);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "1234");

  const std::vector<std::uint8_t> seventeen(17, 0x01);
  auto too_many = QurelIdProto::try_from(seventeen);
  ASSERT_FALSE(too_many.has_value());
  std::string hex;
  for (int i = 0; i < 17; ++i) {
    hex += "01";
  }
  EXPECT_EQ(too_many.error().message(), "Invalid id: " + hex + " - Maximum ID size (16 bytes) exceeded: 17");

  const std::array<std::uint8_t, 3> zero = {0, 0, 0};
  EXPECT_FALSE(QurelIdProto::try_from(zero).has_value());
  EXPECT_FALSE(QurelIdProto::try_from(std::span<const std::uint8_t>()).has_value());
}

TEST(QurelIdProto, OrdersByStoredBytesNotByValue) {
  // 0x100 is stored as 00 01 ..., 0x2 as 02 00 ...: the first byte decides.
  EXPECT_LT(id_of("100"), id_of("2"));
  EXPECT_LT(id_of("1"), id_of("2"));
  EXPECT_EQ(id_of("abc"), id_of("abc"));
}

TEST(QurelIdProto, ShortFormIsTheFirstEightDisplayCharacters) {
  EXPECT_EQ(fmt::format("{}", qurel::protocol::short_id(id_of("123456789abcdef"))), "12345678");
  EXPECT_EQ(fmt::format("{}", qurel::protocol::short_id(id_of("abc"))), "abc");
}

}  // namespace
