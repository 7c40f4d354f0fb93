#include <qurel/build_info.hpp>
#include <qurel/plugin/compatibility_check.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qurel::plugin;

const std::string kCompiler = "g++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                              std::to_string(__GNUC_PATCHLEVEL__);
const std::string kHostVersion = "v1.9.0-" QUREL_SOURCE_COMMIT;

TEST(Compatibility, TheHostsRecord) {
  const Compatibility host = host_compatibility();
  EXPECT_EQ(host.qurel_version, kHostVersion);
  EXPECT_EQ(std::string(QUREL_SOURCE_COMMIT).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::string(QUREL_SOURCE_COMMIT).size(), 40u);
  EXPECT_STREQ(host.qurel_features, kQurelFeatures);
  EXPECT_EQ(to_string(host.compiler_version), kCompiler + " commit " __VERSION__);
  EXPECT_EQ(debug_string(host.compiler_version),
            "CompilerVersion { major: " + std::to_string(__GNUC__) + ", minor: " + std::to_string(__GNUC_MINOR__) +
                ", patch: " + std::to_string(__GNUC_PATCHLEVEL__) + ", stable: true, commit: \"" __VERSION__ "\" }");
  EXPECT_EQ(debug_string(Compatibility{CompilerVersion{1, 2, 3, false, "c"}, "v-1", " f"}),
            "Compatibility { compiler_version: CompilerVersion { major: 1, minor: 2, patch: 3, stable: false, commit: "
            "\"c\" }, qurel_version: \"v-1\", qurel_features: \" f\" }");
}

TEST(Compatibility, CompilerVersionText) {
  struct Row {
    const char* text;
    std::optional<CompilerVersion> expected;
  };
  const Row rows[] = {
      {"1.98.0", CompilerVersion{1, 98, 0, true, "c"}},
      {" 12 . 2 .0 ", CompilerVersion{12, 2, 0, true, "c"}},
      {"1.2.3.4", CompilerVersion{1, 2, 3, true, "c"}},
      {"1.98", std::nullopt},
      {"1..0", std::nullopt},
      {"1.x.0", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.2.4294967296", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto got = compiler_version_from(row.text, "c");
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.text;
    if (!got) continue;
    EXPECT_EQ(got->major, row.expected->major) << row.text;
    EXPECT_EQ(got->minor, row.expected->minor) << row.text;
    EXPECT_EQ(got->patch, row.expected->patch) << row.text;
    EXPECT_TRUE(got->stable) << row.text;
    EXPECT_STREQ(got->commit, "c") << row.text;
  }
}

TEST(Compatibility, VersionAndCommit) {
  EXPECT_EQ(get_version_and_commit("v1.9.0-abc"), (VersionAndCommit{"v1.9.0", "abc"}));
  EXPECT_EQ(get_version_and_commit("v1.9.0-abc-extra-more"), (VersionAndCommit{"v1.9.0", "abc"}));
  EXPECT_EQ(get_version_and_commit("v1.9.0"), (VersionAndCommit{"v1.9.0", "undefined"}));
  EXPECT_EQ(get_version_and_commit("v1.9.0-"), (VersionAndCommit{"v1.9.0", ""}));
}

TEST(Compatibility, TheFirstMismatchIsTheError) {
  const CompilerVersion compiler{12, 2, 0, true, "12.2.0"};
  const CompilerVersion nightly{12, 2, 0, false, "12.2.0"};
  const char* host_version = "v1.9.0-aaaa";
  const char* features = " x/a x/b";
  const std::string compiler_error =
      "Incompatible compiler versions: host and plugin were built by different g++ versions\n"
      " host: g++ 12.2.0 commit 12.2.0\n plugin: g++ 12.2.0-nightly commit 12.2.0";
  struct Row {
    const char* name;
    Compatibility host;
    Compatibility plugin;
    std::string error;  // empty: compatible
  };
  const Row rows[] = {
      {"identical", {compiler, host_version, features}, {compiler, host_version, features}, ""},
      {"plugin commit release", {compiler, host_version, features}, {compiler, "v1.9.0-release", features}, ""},
      {"host commit release", {compiler, "v1.9.0-release", features}, {compiler, "v1.9.0-bbbb", features}, ""},
      {"a third piece is ignored", {compiler, host_version, features}, {compiler, "v1.9.0-aaaa-dirty", features}, ""},
      {"other commit",
       {compiler, host_version, features},
       {compiler, "v1.9.0-bbbb", features},
       "Incompatible Qurel versions:\n host: v1.9.0-aaaa\n plugin: v1.9.0-bbbb"},
      {"other version, even released",
       {compiler, host_version, features},
       {compiler, "v1.8.0-release", features},
       "Incompatible Qurel versions:\n host: v1.9.0-aaaa\n plugin: v1.8.0-release"},
      {"no commit is undefined",
       {compiler, host_version, features},
       {compiler, "v1.9.0", features},
       "Incompatible Qurel versions:\n host: v1.9.0-aaaa\n plugin: v1.9.0"},
      {"nightly compiler", {compiler, host_version, features}, {nightly, host_version, features}, compiler_error},
      {"other compiler commit",
       {compiler, host_version, features},
       {CompilerVersion{12, 2, 0, true, "12.2.1"}, host_version, features},
       "Incompatible compiler versions: host and plugin were built by different g++ versions\n"
       " host: g++ 12.2.0 commit 12.2.0\n plugin: g++ 12.2.0 commit 12.2.1"},
      {"features in another order",
       {compiler, host_version, features},
       {compiler, host_version, " x/b x/a"},
       "Incompatible Qurel feature sets:\n host:  x/a x/b\n plugin:  x/b x/a"},
      {"only the first of several mismatches",
       {compiler, host_version, features},
       {nightly, "v2.0.0", " y"},
       compiler_error},
  };
  for (const Row& row : rows) {
    const auto got = check_compatibility(row.host, row.plugin);
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << row.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error().message(), row.error) << row.name;
    }
  }
}

}  // namespace
