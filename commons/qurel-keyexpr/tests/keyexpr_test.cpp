#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/keyexpr/owned_nonwild_keyexpr.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qurel {
namespace keyexpr_test {
namespace {

keyexpr ke(std::string_view text) {
  auto parsed = keyexpr::try_from(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.has_value() ? *parsed : keyexpr::from_str_unchecked(text);
}

TEST(KeyExprValidation, RefusesEachBrokenRuleWithItsExactText) {
  struct Case {
    std::string_view text;
    KeyExprRefusal reason;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"", KeyExprRefusal::EmptyChunk, "empty chunks are forbidden, as well as leading and trailing slashes"},
      {"/a", KeyExprRefusal::EmptyChunk, "empty chunks are forbidden, as well as leading and trailing slashes"},
      {"a/", KeyExprRefusal::EmptyChunk, "empty chunks are forbidden, as well as leading and trailing slashes"},
      {"a//b", KeyExprRefusal::EmptyChunk, "empty chunks are forbidden, as well as leading and trailing slashes"},
      {"a#b", KeyExprRefusal::ForbiddenChar, "`#` and `?` are forbidden characters"},
      {"a?b", KeyExprRefusal::ForbiddenChar, "`#` and `?` are forbidden characters"},
      {"a*", KeyExprRefusal::StarNotAfterSlashOrDollar, "`*` may only be preceded by `/` or `$`"},
      {"a/b*c", KeyExprRefusal::StarNotAfterSlashOrDollar, "`*` may only be preceded by `/` or `$`"},
      {"***", KeyExprRefusal::StarNotAfterSlashOrDollar, "`*` may only be preceded by `/` or `$`"},
      {"*a", KeyExprRefusal::StarNotFollowedBySlash, "`*` may only be followed by `/`"},
      {"**a", KeyExprRefusal::StarNotFollowedBySlash, "`*` may only be followed by `/`"},
      {"x/*$*", KeyExprRefusal::StarNotFollowedBySlash, "`*` may only be followed by `/`"},
      {"a$", KeyExprRefusal::DollarWithoutStar, "`$` is only allowed in `$*`"},
      {"a$b", KeyExprRefusal::DollarWithoutStar, "`$` is only allowed in `$*`"},
      {"a$*$*", KeyExprRefusal::DollarAfterDollarStar, "`$` is not allowed after `$*`"},
      {"a/**/**", KeyExprRefusal::DoubleStarTwice, "`**/**` must be replaced by `**` to reach canon-form"},
      {"**/*", KeyExprRefusal::DoubleStarBeforeStar, "`**/*` must be replaced by `*/**` to reach canon-form"},
      {"a/**/*/b", KeyExprRefusal::DoubleStarBeforeStar, "`**/*` must be replaced by `*/**` to reach canon-form"},
      // Canonical form writes a whole chunk "$*" as "*": the strict form refuses it.
      {"$*", KeyExprRefusal::LoneSubStar, "a chunk of `$*` alone must be replaced by `*` to reach canon-form"},
      {"a/$*", KeyExprRefusal::LoneSubStar, "a chunk of `$*` alone must be replaced by `*` to reach canon-form"},
      {"$*/$*", KeyExprRefusal::LoneSubStar, "a chunk of `$*` alone must be replaced by `*` to reach canon-form"},
      {"**/$*", KeyExprRefusal::LoneSubStar, "a chunk of `$*` alone must be replaced by `*` to reach canon-form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto borrowed = keyexpr::try_from(c.text);
    ASSERT_FALSE(borrowed.has_value());
    EXPECT_EQ(borrowed.error().message(), fmt::format("Invalid Key Expr `{}`: {}", c.text, c.message));
    ASSERT_TRUE(borrowed.error().is<InvalidKeyExpr>());
    EXPECT_EQ(borrowed.error().get<InvalidKeyExpr>()->reason, c.reason);
    auto owned = OwnedKeyExpr::try_from(std::string(c.text));
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error().message(), borrowed.error().message());
  }
}

TEST(KeyExprValidation, AcceptsValidTextAndKeepsItByteForByte) {
  for (std::string_view text : {"a", "a/b/c", "*", "**", "a/*/**", "*/**", "a$*", "$*b", "a$*b$*c", "a/**/b",
                                "@/x/router", "a-b_c.d", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(text);
    auto borrowed = keyexpr::try_from(text);
    ASSERT_TRUE(borrowed.has_value()) << borrowed.error();
    EXPECT_EQ(borrowed->as_str().data(), text.data());  // borrowed, not copied
    auto owned = OwnedKeyExpr::try_from(std::string(text));
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(owned->as_str(), text);
    EXPECT_EQ(fmt::format("{}", *owned), text);
    EXPECT_EQ(fmt::format("{}", *borrowed), text);
  }
}

TEST(OwnedNonWildKeyExpr, RefusesWildcardsAfterValidating) {
  auto ok = OwnedNonWildKeyExpr::try_from("ns/robot1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->as_str(), "ns/robot1");
  for (std::string text : {"ns/*", "ns/**", "a$*"}) {
    auto refused = OwnedNonWildKeyExpr::try_from(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().message(), "nonwild_keyexpr can not contain any wild chunks");
  }
  auto invalid = OwnedNonWildKeyExpr::try_from("ns//a");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(),
            "Invalid Key Expr `ns//a`: empty chunks are forbidden, as well as leading and trailing slashes");
}

TEST(OwnedKeyExpr, CopiesShareTextAndCompareAndHashAsText) {
  const OwnedKeyExpr a = *OwnedKeyExpr::try_from("a/b");
  const OwnedKeyExpr copy = a;
  EXPECT_EQ(copy.as_str().data(), a.as_str().data());
  const OwnedKeyExpr other(ke("a/b"));
  EXPECT_NE(other.as_str().data(), a.as_str().data());
  EXPECT_EQ(other, a);
  std::unordered_set<OwnedKeyExpr> set{a, other, *OwnedKeyExpr::try_from("a/c")};
  EXPECT_EQ(set.size(), 2U);
  EXPECT_EQ(std::string(a.to_string()), "a/b");
}

TEST(OwnedKeyExpr, FromNodeIdIsOneValidChunkOfItsHexText) {
  const auto id = *protocol::QurelIdProto::from_str("a1b2c3d4e5f60718293a4b5c6d7e8f90");
  const OwnedKeyExpr key(id);
  EXPECT_EQ(key.as_str(), "a1b2c3d4e5f60718293a4b5c6d7e8f90");
  EXPECT_TRUE(keyexpr::try_from(key.as_str()).has_value());
  EXPECT_EQ((ke("@") / key / ke("router")).as_str(), "@/a1b2c3d4e5f60718293a4b5c6d7e8f90/router");
}

TEST(Canonicalize, RewritesToTheCanonicalFormAndIsIdempotent) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const std::vector<Case> cases = {
      {"a/**/**/b", "a/**/b"}, {"a/**/*", "a/*/**"},     {"a/$*", "a/*"},          {"a$*$*b", "a$*b"},
      {"**/*/**/*", "*/*/**"}, {"$*$*$*", "*"},          {"**/**", "**"},          {"a/b", "a/b"},
      {"**/a/**/**", "**/a/**"}, {"*/**/$*/c", "*/*/**/c"}, {"a//b", "a//b"},        {"/a", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = canonicalize(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(canonicalize(once), once);
  }
  // Canonical form mends the order of wildcards, never an empty chunk.
  EXPECT_FALSE(OwnedKeyExpr::from_canonicalized("/a").has_value());
  EXPECT_EQ(OwnedKeyExpr::from_canonicalized("**/*")->as_str(), "*/**");
}

TEST(KeyExprJoin, DivAndNamespaceJoinCanonicalise) {
  EXPECT_EQ(ke("a/**").div(ke("**/b")).as_str(), "a/**/b");
  EXPECT_EQ(ke("a/**").div(ke("*")).as_str(), "a/*/**");
  EXPECT_EQ((ke("@/x") / ke("status/plugins")).as_str(), "@/x/status/plugins");
  const auto ns = *OwnedNonWildKeyExpr::try_from("robots/r1");
  EXPECT_EQ(ns.join(ke("*")).as_str(), "robots/r1/*");
  EXPECT_EQ(ns.join(ke("cam/**")).as_str(), "robots/r1/cam/**");
}

struct PairCase {
  std::string_view a;
  std::string_view b;
  bool expected;
};

TEST(KeyExprIntersects, MatchesTheTable) {
  const std::vector<PairCase> cases = {
      // literal
      {"a/b", "a/b", true}, {"a/b", "a/c", false}, {"a/b", "a/b/c", false}, {"a", "ab", false},
      // "*": exactly one chunk
      {"a/*", "a/b", true}, {"a/*", "a", false}, {"*", "a/b", false}, {"*/b", "a/*", true},
      // "**": zero or more chunks
      {"a/**/c", "a/c", true}, {"a/**/c", "a/b/d/c", true}, {"a/**", "a", true}, {"**", "x/y/z", true},
      {"a/**/c", "a/b", false}, {"a/**", "b/**", false}, {"a/**/b", "**/c", false}, {"x/**", "**/y", true},
      {"a/**/b/**/c", "a/c/b/c", true}, {"a/**/b/c", "a/b/c/b/d", false},
      // "$*" inside a chunk
      {"a$*", "$*b", true}, {"a$*", "b$*", false}, {"a$*", "ab", true}, {"a$*b", "ab", true},
      {"a$*b", "a", false}, {"$*a$*", "b$*", true}, {"a$*c", "ab$*", true}, {"a$*c", "$*b", false},
      // mixed
      {"*/b/**", "a$*/**/c", true}, {"*/*", "**/a/b/c", false}, {"*/**", "a", true}, {"a/*/**", "a", false},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} ∩ {}", c.a, c.b));
    EXPECT_EQ(ke(c.a).intersects(ke(c.b)), c.expected);
    EXPECT_EQ(ke(c.b).intersects(ke(c.a)), c.expected);
  }
}

TEST(KeyExprIncludes, MatchesTheTable) {
  const std::vector<PairCase> cases = {
      {"a/**", "a/b/*", true},   {"a/*", "a/**", false},  {"a$*", "ab$*", true},   {"ab$*", "a$*", false},
      {"a/b", "a/b", true},      {"a/*", "a/b", true},    {"a/b", "a/*", false},   {"**", "a/**/b", true},
      {"a/**", "a", true},       {"a/**/c", "a/b/c", true}, {"a/**/c", "a/**/b/c", true}, {"a/**/c", "a/**", false},
      {"*", "a$*", true},        {"a$*", "*", false},     {"a$*b", "a$*xb", true}, {"a$*b", "ab$*", false},
      {"*/**", "a/**", true},    {"**/c", "**/b/c", true}, {"a/*/c", "a/**/c", false}, {"a$*b$*", "ab", true},
      // A "**" of the included side covered by other chunks of the including one.
      {"*/**", "**", true},      {"*/**", "**/b", true},  {"*/**", "**/b/*", true}, {"a$*/*/**", "a/**/a", true},
      {"*/**/a$*", "**/b/a$*", true}, {"$*b/*/**", "a$*b/**/ab/a$*b", true}, {"a/*/**", "a/**/b/*", true},
      {"**/a/*/**", "**/a/**/b/**", true}, {"*/*/**", "**", false}, {"a/*/**", "a/**", false},
      {"**/a/*/b/**", "**/a/**/b/**", false}, {"*/**/a", "**/a", false},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} ⊇ {}", c.a, c.b));
    EXPECT_EQ(ke(c.a).includes(ke(c.b)), c.expected);
  }
}

TEST(KeyExprPrefixes, NonwildPrefixAndStripping) {
  auto text = [](std::optional<keyexpr> k) { return k ? std::string(k->as_str()) : std::string("<none>"); };
  EXPECT_EQ(text(ke("a/b/*").get_nonwild_prefix()), "a/b");
  EXPECT_EQ(text(ke("a/b$*/c").get_nonwild_prefix()), "a");
  EXPECT_EQ(text(ke("a/b").get_nonwild_prefix()), "a/b");
  EXPECT_EQ(text(ke("*/a").get_nonwild_prefix()), "<none>");
  EXPECT_FALSE(ke("a/b").is_wild_impl());
  EXPECT_TRUE(ke("a/b$*").is_wild_impl());
  EXPECT_TRUE(ke("a/**").is_wild_impl());

  struct Case {
    std::string_view expr;
    std::string_view prefix;
    std::string_view left;
  };
  const std::vector<Case> cases = {
      {"ns/a/b", "ns", "a/b"},   {"ns/a", "ns/a", "<none>"}, {"other/a", "ns", "<none>"}, {"ns", "ns/a", "<none>"},
      {"*/a", "ns", "a"},        {"n$*/a", "ns", "a"},       {"ns/**", "ns/a/b", "**"},   {"**/x", "ns/a", "**/x"},
      {"ns/*/c", "ns/b", "c"},   {"x$*/a", "ns", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} - {}", c.expr, c.prefix));
    EXPECT_EQ(text(ke(c.expr).strip_nonwild_prefix(ke(c.prefix))), c.left);
  }
}

TEST(KeyExprPrefixes, StripPrefixListsEachRemainderOnce) {
  auto strip = [](std::string_view e, std::string_view p) {
    std::vector<std::string> out;
    for (keyexpr k : ke(e).strip_prefix(ke(p))) out.emplace_back(k.as_str());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(strip("@/x/router/plugins/**", "@/x/router/plugins"), V{"**"});
  EXPECT_EQ(strip("@/x/router/plugins/p1/status", "@/x/router/plugins"), V{"p1/status"});
  EXPECT_EQ(strip("@/*/router/plugins/p1", "@/x/router/plugins"), V{"p1"});
  EXPECT_EQ(strip("@/**", "@/x/router/plugins"), (V{"**"}));
  EXPECT_EQ(strip("a/**/b", "a/x"), (V{"**/b", "b"}));
  EXPECT_EQ(strip("**", "a"), V{"**"});
  EXPECT_EQ(strip("b/c", "a"), V{});
  EXPECT_EQ(strip("a", "a"), V{});
}

}  // namespace
}  // namespace keyexpr_test
}  // namespace qurel
