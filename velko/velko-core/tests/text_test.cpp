#include <velko/core/env.hpp>
#include <velko/core/text.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace text_test {
namespace {

using velko::core::env_flag;
using velko::core::env_text;
using velko::core::trim_unicode;

TEST(TrimUnicode, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Row {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Row> rows = {
      {" \t\r\n\v\fkey \n", "key"},
      {"\u3000\u00A0key\u2028\u205F", "key"},
      {"\u0085\u1680\u2000\u200A\u2029\u202F", ""},
      {"a \u00A0b", "a \u00A0b"},       // inside: kept
      {"\u200Bkey\u200B", "\u200Bkey\u200B"},  // zero-width space is not white space
      {"\xC2", "\xC2"},                   // a cut sequence is not white space
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(trim_unicode(row.text), row.trimmed) << row.text;
}

class EnvFlag : public ::testing::Test {
 protected:
  static constexpr const char* kName = "VELKO_CORE_TEST_FLAG";
  void TearDown() override { unsetenv(kName); }
  std::optional<bool> flag(const char* value, bool empty_means) {
    if (value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, value, 1);
    }
    return env_flag(kName, empty_means);
  }
};

TEST_F(EnvFlag, OffWordsTrimmedAnyCaseEmptyAsTheCallerSays) {
  struct Row {
    const char* value;
    bool empty_means;
    std::optional<bool> flag;
  };
  const std::vector<Row> rows = {
      {nullptr, false, std::nullopt}, {"\xff", true, std::nullopt},
      {"", false, false},             {"", true, true},
      {"  \t", false, false},         {" \u3000", true, true},
      {"0", true, false},             {" No ", true, false},
      {"off", true, false},           {"FALSE\n", true, false},
      {"\u00A0off", true, false},     {"1", false, true},
      {"yes", false, true},           {" ON ", false, true},
      {"nope", false, true},          {"0 0", false, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(flag(row.value, row.empty_means), row.flag) << (row.value ? row.value : "(unset)");
  }
}

TEST_F(EnvFlag, TextIsTheValueAsItStandsOrNothing) {
  unsetenv(kName);
  EXPECT_EQ(env_text(kName), std::nullopt);
  setenv(kName, "\xff", 1);
  EXPECT_EQ(env_text(kName), std::nullopt) << "invalid UTF-8 reads as unset";
  setenv(kName, "", 1);
  EXPECT_EQ(env_text(kName), "");
  setenv(kName, " K\u00e9y \n", 1);
  EXPECT_EQ(env_text(kName), " K\u00e9y \n") << "not trimmed";
}

}  // namespace
}  // namespace text_test
