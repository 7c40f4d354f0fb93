#include <qurel/config/sections/acl.hpp>
#include <qurel/config/wrappers.hpp>

#include "section_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace acl_test {
namespace {

using namespace qurel::config;
using namespace section_test;

// Outcomes that end in a QError display (" at file:line.") are compared by prefix.
struct Case {
  std::string input;
  std::string expected;
  bool prefix = false;
};

template <class Rec>
void expect_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    const std::string got = read_outcome<Rec>(c.input);
    if (c.prefix) {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.input << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.input;
    }
  }
}

TEST(QurelId, ReadsOnlyLowerCaseHexOfAtMost128Bits) {
  const std::string digits32 = "1" + std::string(31, 'f');
  const Case cases[] = {
      {"'1'", "ok: \"1\""},
      {"'+1'", "ok: \"1\""},
      {"'" + digits32 + "'", "ok: \"" + digits32 + "\""},
      {"'" + digits32 + "0'", "err: Invalid id: " + digits32 + "0 - ", true},
      {"'0'", "err: Invalid id: 0 - ", true},
      {"'01'", "err: Invalid id: 01 - ", true},
      {"''", "err: Invalid id:  - ", true},
      {"'+'", "err: Invalid id: + - ", true},
      {"'-1'", "err: Invalid id: -1 - ", true},
      {"'aB'", "err: Invalid id: aB - uppercase hexadecimal is not accepted, use lowercase", true},
      {"'g1'", "err: Invalid id: g1 - ", true},
      {"5", "err: invalid type: integer `5`, expected An hex string of 1-16 bytes"},
      {"true", "err: invalid type: boolean `true`, expected An hex string of 1-16 bytes"},
      {"null", "err: invalid type: unit value, expected An hex string of 1-16 bytes"},
      {"{}", "err: invalid type: map, expected An hex string of 1-16 bytes"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input;
    auto id = codec::Id::read(*v, v->pos);
    std::string got;
    if (id) {
      got = "ok: ";
      codec::Id::write(got, *id);
      // Written text reads back to the same id.
      auto again = codec::Id::read(*parse(got.substr(4)), {});
      EXPECT_TRUE(again && *again == *id) << c.input;
    } else {
      got = "err: " + id.error().message;
    }
    EXPECT_EQ(c.prefix ? got.substr(0, c.expected.size()) : got, c.expected) << c.input << " gave " << got;
  }
  auto one = codec::Id::read(*parse("'a1'"), {});
  ASSERT_TRUE(one);
  EXPECT_EQ(fmt::format("{}", *one), "a1");
  EXPECT_EQ(one->into_keyexpr().as_str(), "a1");
}

TEST(AclConfigRule, ReadsBothFormsWithExactRefusals) {
  const std::string rule =
      R"(ok: {"id":"r1","key_exprs":["a/*/b"],"messages":["put"],"flows":null,"permission":"deny"})";
  const Case cases[] = {
      {"{id: 'r1', key_exprs: ['a/*/b'], messages: ['put'], permission: 'deny'}", rule},
      {"{id: 'r1', key_exprs: ['a/*/b'], messages: ['put'], flows: null, permission: 'deny'}", rule},
      {"['r1', ['a/*/b'], ['put'], null, 'deny', 'ignored']", rule},
      {"['r1', ['a/*/b'], ['put'], null]", "err: invalid length 4, expected struct AclConfigRule with 5 elements"},
      {"['r1', ['a/*/b'], ['put'], 'deny']", "err: invalid type: string \"deny\", expected a sequence"},
      {"{id: '', key_exprs: ['a'], messages: [{put: 5}, {put: null, other: 1}, 'put'], flows: ['ingress', 'ingress'], "
       "permission: {allow: 1}}",
       R"(ok: {"id":"","key_exprs":["a"],"messages":["put","put","put"],"flows":["ingress","ingress"],"permission":"allow"})"},
      {"{id: 'r', key_exprs: ['a'], messages: ['put'], flows: [], permission: 'deny'}",
       "err: Given collection was empty"},
      {"{id: 'r', key_exprs: [], messages: ['put'], permission: 'deny'}", "err: Given collection was empty"},
      {"{id: 'r', key_exprs: ['a'], messages: [], permission: 'deny'}", "err: Given collection was empty"},
      {"{id: 'r', key_exprs: 'a', messages: ['put'], permission: 'deny'}",
       "err: invalid type: string \"a\", expected a sequence"},
      {"{id: 'r', key_exprs: ['a//b'], messages: ['put'], permission: 'deny'}",
       "err: Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading and trailing slashes", true},
      {"{id: 'r', key_exprs: ['**/**'], messages: ['put'], permission: 'deny'}",
       "err: Invalid Key Expr `**/**`: `**/**` must be replaced by `**` to reach canon-form", true},
      {"{id: 'r', key_exprs: ['a'], messages: ['Put'], permission: 'deny'}",
       "err: unknown variant `Put`, expected one of `put`, `delete`, `declare_subscriber`, `query`, "
       "`declare_queryable`, `reply`, `liveliness_token`, `declare_liveliness_subscriber`, `liveliness_query`"},
      {"{id: 'r', key_exprs: ['a'], messages: ['put'], flows: ['Egress'], permission: 'deny'}",
       "err: unknown variant `Egress`, expected `egress` or `ingress`"},
      {"{id: 'r', key_exprs: ['a'], messages: ['put'], permission: 'Allow'}",
       "err: unknown variant `Allow`, expected `allow` or `deny`"},
      {"{key_exprs: ['a'], messages: ['put']}", "err: missing field `id`"},
      {"{id: 'r', key_exprs: ['a'], messages: ['put']}", "err: missing field `permission`"},
      {"{id: 'r', flows: null, flows: null}", "err: duplicate field `flows`"},
      {"{id: 'r', rule: 1}",
       "err: unknown field `rule`, expected one of `id`, `key_exprs`, `messages`, `flows`, `permission`"},
      {"'r1'", "err: invalid type: string \"r1\", expected struct AclConfigRule"},
  };
  expect_cases<AclConfigRule>(cases);
  // A rule written out reads back equal.
  const auto r = read_ok<AclConfigRule>("{id: 'r1', key_exprs: ['a/**', 'b'], messages: ['reply'], permission: 'allow'}");
  EXPECT_EQ(read_ok<AclConfigRule>(write_text(r)), r);
  EXPECT_EQ(debug_string(r),
            R"(AclConfigRule { id: "r1", key_exprs: [a/**, b], messages: [Reply], flows: None, permission: Allow })");
}

TEST(AclConfigSubjects, ReadsBothFormsWithExactRefusals) {
  const Case cases[] = {
      {"{id: 's1'}",
       R"(ok: {"id":"s1","interfaces":null,"cert_common_names":null,"usernames":null,"link_protocols":null,"qids":null})"},
      {"{id: 's1', link_protocols: ['tls']}",
       R"(ok: {"id":"s1","interfaces":null,"cert_common_names":null,"usernames":null,"link_protocols":["tls"],"qids":null})"},
      {"['s1', [''], ['cn'], ['bob', 'bob'], [{'unixsock-stream': 1}], ['a1'], 'ignored']",
       R"(ok: {"id":"s1","interfaces":[""],"cert_common_names":["cn"],"usernames":["bob","bob"],"link_protocols":["unixsock-stream"],"qids":["a1"]})"},
      {"['s1', null, null, null, null]", "err: invalid length 5, expected struct AclConfigSubjects with 6 elements"},
      {"{}", "err: missing field `id`"},
      {"{id: 's', interfaces: []}", "err: Given collection was empty"},
      {"{id: 's', interfaces: 'eth0'}", "err: invalid type: string \"eth0\", expected a sequence"},
      {"{id: 's', usernames: [5]}", "err: invalid type: integer `5`, expected a string"},
      {"{id: 's', link_protocols: ['TCP']}",
       "err: unknown variant `TCP`, expected one of `tcp`, `udp`, `tls`, `quic`, `serial`, `unixpipe`, "
       "`unixsock-stream`, `vsock`, `ws`"},
      {"{id: 's', qids: ['aB']}", "err: Invalid id: aB - uppercase hexadecimal is not accepted, use lowercase", true},
      {"{id: 's', qids: [1]}", "err: invalid type: integer `1`, expected An hex string of 1-16 bytes"},
      {"{id: 's', ids: []}",
       "err: unknown field `ids`, expected one of `id`, `interfaces`, `cert_common_names`, `usernames`, "
       "`link_protocols`, `qids`"},
      {"{id: 7}", "err: invalid type: integer `7`, expected a string"},
      {"5", "err: invalid type: integer `5`, expected struct AclConfigSubjects"},
  };
  expect_cases<AclConfigSubjects>(cases);
  const auto s = read_ok<AclConfigSubjects>("{id: 's1', interfaces: ['en0'], usernames: ['alice'], link_protocols: ['tls']}");
  EXPECT_EQ(debug_string(s),
            R"(AclConfigSubjects { id: "s1", interfaces: Some([Interface("en0")]), cert_common_names: None, )"
            R"(usernames: Some([Username("alice")]), link_protocols: Some([Tls]), qids: None })");
  EXPECT_EQ(fmt::format("{} {} {} {}", s.interfaces->front(), CertCommonName{"cn"}, Username{"u"},
                        InterceptorLink::Vsock),
            "Interface(en0) CertCommonName(cn) Username(u) Transport(Vsock)");
  EXPECT_EQ(codec::Enum<InterceptorLink>::print_name(InterceptorLink::Vsock), "Vsock");
}

TEST(AclConfig, SectionAndPolicyFormsWithExactRefusals) {
  const std::string def = R"({"enabled":false,"default_permission":"deny","rules":null,"subjects":null,"policies":null})";
  ASSERT_EQ(def.size(), 90u);
  EXPECT_EQ(write_text(AclConfig{}), def);
  const Case sections[] = {
      {"{}", "ok: " + def},
      {"[]", "ok: " + def},
      {"[true]", R"(ok: {"enabled":true,"default_permission":"deny","rules":null,"subjects":null,"policies":null})"},
      {"{default_permission: {deny: 5, other: 1}, rules: []}",
       R"(ok: {"enabled":false,"default_permission":"deny","rules":[],"subjects":null,"policies":null})"},
      {"{default_permission: 'Allow'}", "err: unknown variant `Allow`, expected `allow` or `deny`"},
      {"{default_permission: null}", "err: expected a string or an object"},
      {"{default_permission: {}}", "err: expected a nonempty object"},
      {"{enabled: null}", "err: invalid type: unit value, expected a boolean"},
      {"{rules: null, policies: [{rules: ['r1'], subjects: ['s1']}, ['p1', ['r9'], []], [null, [], []]]}",
       R"(ok: {"enabled":false,"default_permission":"deny","rules":null,"subjects":null,"policies":[{"id":null,"rules":["r1"],"subjects":["s1"]},{"id":"p1","rules":["r9"],"subjects":[]},{"id":null,"rules":[],"subjects":[]}]})"},
      {"{policies: [{id: 'p1'}]}", "err: missing field `rules`"},
      {"{policies: [{rules: []}]}", "err: missing field `subjects`"},
      {"{policies: [['p1', ['r1']]]}", "err: invalid length 2, expected struct AclConfigPolicyEntry with 3 elements"},
      {"{policies: [{id: null, id: 'p'}]}", "err: duplicate field `id`"},
      {"{policies: [{name: 'p'}]}", "err: unknown field `name`, expected one of `id`, `rules`, `subjects`"},
      {"{policies: [5]}", "err: invalid type: integer `5`, expected struct AclConfigPolicyEntry"},
      {"{enable: true}",
       "err: unknown field `enable`, expected one of `enabled`, `default_permission`, `rules`, `subjects`, `policies`"},
      {"'on'", "err: invalid type: string \"on\", expected struct AclConfig"},
  };
  expect_cases<AclConfig>(sections);
  EXPECT_EQ(to_value(AclConfig{}).dump(),
            R"({"default_permission":"deny","enabled":false,"policies":null,"rules":null,"subjects":null})");
  EXPECT_EQ(debug_string(AclConfig{}),
            "AclConfig { enabled: false, default_permission: Deny, rules: None, subjects: None, policies: None }");
}

TEST(AclConfig, EveryKeyIsALeaf) {
  AclConfig acl = read_ok<AclConfig>("{rules: [], policies: [{rules: ['r'], subjects: ['s']}]}");
  EXPECT_EQ(lookup(AclConfig{}, "enabled"), "false");
  EXPECT_EQ(lookup(AclConfig{}, "default_permission"), R"("deny")");
  EXPECT_EQ(lookup(AclConfig{}, "policies"), "null");
  EXPECT_EQ(lookup(acl, "rules"), "[]");
  EXPECT_EQ(insert_outcome(acl, "policies/0", "{}"), R"(Str("unknown key"))");
  EXPECT_EQ(insert_outcome(acl, "/", "{}"), R"(Str("unknown key"))");
  EXPECT_EQ(lookup(acl, "policies"), R"([{"id":null,"rules":["r"],"subjects":["s"]}])");
  EXPECT_EQ(insert_outcome(acl, "//enabled", "true"), "ok");
  EXPECT_TRUE(acl.enabled);
  EXPECT_EQ(insert_outcome(acl, "policies", "null"), "ok");
  EXPECT_FALSE(acl.policies.has_value());
  EXPECT_EQ(insert_outcome(acl, "rules", "[{id: 'r'}]").substr(0, 9), "Json5Err(");
  EXPECT_EQ(lookup(acl, "rules"), "[]");
}

}  // namespace
}  // namespace acl_test
