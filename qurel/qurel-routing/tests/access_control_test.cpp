// The authorization policy: validation of the access_control section, the expansion of
// subjects into the product of their properties, and the decisions.
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/internal/interceptor/access_control/policy.hpp>

#include "interceptor_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::net::routing::interceptor {
namespace detail::access_control_test {

using config::AclMessage;
using config::InterceptorFlow;
using config::InterceptorLink;
using config::Permission;

// The access_control section of `json5` (a JSON5 object holding that section's fields).
config::AclConfig acl(std::string_view json5) {
  auto parsed = config::Config::from_json5(fmt::format("{{access_control: {}}}", json5));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? parsed->access_control : config::AclConfig{};
}

TEST(AclPolicy, InitRefusesEveryFaultWithItsText) {
  const std::string rule = "{id: 'r', messages: ['put'], flows: ['ingress'], permission: 'allow', key_exprs: ['a/**']}";
  const std::string subject = "{id: 's', usernames: ['alice']}";
  struct Case {
    std::string name;
    std::string rules, subjects, policies;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing lists", "", "", "", "All ACL rules/subjects/policies config lists must be provided"},
      {"blank rule id", "[{id: '  ', messages: ['put'], permission: 'allow', key_exprs: ['a']}]", "[" + subject + "]",
       "[{rules: ['r'], subjects: ['s']}]", "Found empty rule id in rules list"},
      {"blank subject id", "[" + rule + "]", "[{id: ' '}]", "[{rules: ['r'], subjects: ['s']}]",
       "Found empty subject id in subjects list"},
      {"repeated rule", "[" + rule + ", " + rule + "]", "[" + subject + "]", "[{rules: ['r'], subjects: ['s']}]",
       "Rule id must be unique: id 'r' is repeated"},
      {"repeated subject", "[" + rule + "]", "[" + subject + ", " + subject + "]",
       "[{rules: ['r'], subjects: ['s']}]", "Subject id must be unique: id 's' is repeated"},
      {"blank interface", "[" + rule + "]", "[{id: 's', interfaces: [' ']}]", "[{rules: ['r'], subjects: ['s']}]",
       "Found empty interface value in subject 's'"},
      {"blank certificate name", "[" + rule + "]", "[{id: 's', cert_common_names: ['']}]",
       "[{rules: ['r'], subjects: ['s']}]", "Found empty cert_common_name value in subject 's'"},
      {"blank user name", "[" + rule + "]", "[{id: 's', usernames: ['\\t']}]", "[{rules: ['r'], subjects: ['s']}]",
       "Found empty username value in subject 's'"},
      {"repeated policy id", "[" + rule + "]", "[" + subject + "]",
       "[{id: 'p', rules: ['r'], subjects: ['s']}, {id: 'p', rules: ['r'], subjects: ['s']}]",
       "Policy id must be unique: id 'p' is repeated"},
      {"third policy without rules", "[" + rule + "]", "[" + subject + "]",
       "[{rules: ['r'], subjects: ['s']}, {rules: ['r'], subjects: ['s']}, {rules: [], subjects: ['s']}]",
       "Policy #2 is malformed: empty subjects or rules list"},
      {"blank subject in policy", "[" + rule + "]", "[" + subject + "]", "[{rules: ['r'], subjects: [' ']}]",
       "Found empty subject id in policy #0"},
      {"subject with a leading blank", "[" + rule + "]", "[{id: ' s'}]", "[{rules: ['r'], subjects: ['s']}]",
       "Subject 's' in policy #0 does not exist in subjects list"},
      {"blank rule in policy", "[" + rule + "]", "[" + subject + "]", "[{rules: [''], subjects: ['s']}]",
       "Found empty rule id in policy #0"},
      {"unknown rule", "[" + rule + "]", "[" + subject + "]", "[{rules: ['x'], subjects: ['s']}]",
       "Rule 'x' in policy #0 does not exist in rules list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "{enabled: true";
    if (!c.rules.empty()) text += ", rules: " + c.rules;
    if (!c.subjects.empty()) text += ", subjects: " + c.subjects;
    if (!c.policies.empty()) text += ", policies: " + c.policies;
    text += "}";
    PolicyEnforcer enforcer;
    auto result = enforcer.init(acl(text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_TRUE(enforcer.subject_store().empty());
    EXPECT_FALSE(enforcer.ingress_enabled() || enforcer.egress_enabled());
  }
}

TEST(AclPolicy, WarningsNeverFail) {
  log::CaptureSink sink;
  PolicyEnforcer empty;
  ASSERT_TRUE(empty.init(acl("{enabled: true, rules: [], subjects: [], policies: []}")));
  EXPECT_TRUE(sink.contains("Access control rules list is empty in config file"));
  EXPECT_TRUE(sink.contains("Access control subjects list is empty in config file"));
  EXPECT_TRUE(sink.contains("Access control policies list is empty in config file"));
  // Default Deny with nothing configured: both directions filtered, everything denied.
  EXPECT_TRUE(empty.ingress_enabled() && empty.egress_enabled());
  EXPECT_EQ(empty.policy_decision_point(1, InterceptorFlow::Ingress, AclMessage::Put, keyexpr::from_str_unchecked("a")),
            Permission::Deny);
  PolicyEnforcer allow_empty;
  ASSERT_TRUE(allow_empty.init(
      acl("{enabled: true, default_permission: 'allow', rules: [], subjects: [], policies: []}")));
  EXPECT_FALSE(allow_empty.ingress_enabled() || allow_empty.egress_enabled());

  PolicyEnforcer warned;
  ASSERT_TRUE(warned.init(acl("{enabled: true, rules: [{id: 'r', messages: ['put'], permission: 'allow', key_exprs: ['a']}],"
                              " subjects: [{id: 'n', qids: ['a1']}], policies: [{rules: ['r'], subjects: ['n']}]}")));
  EXPECT_TRUE(sink.contains("Rule 'r' flows list is not set. Setting it to both Ingress and Egress"));
  EXPECT_TRUE(sink.contains("node ids are not authenticated; pair them with usernames or certificate names"));
}

struct Decision {
  std::string name;
  std::size_t subject;
  InterceptorFlow flow;
  AclMessage message;
  std::string key;
  Permission expected;
};

void check(const PolicyEnforcer& enforcer, const std::vector<Decision>& decisions) {
  for (const Decision& d : decisions) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(enforcer.policy_decision_point(d.subject, d.flow, d.message, keyexpr::from_str_unchecked(d.key)),
              d.expected);
  }
}

TEST(AclPolicy, DenyWinsAndWildcardDeclarationsAreCoveredOnlyByIncludingRules) {
  const auto In = InterceptorFlow::Ingress;
  const auto Out = InterceptorFlow::Egress;
  for (const char* permission : {"deny", "allow"}) {
    SCOPED_TRACE(permission);
    PolicyEnforcer enforcer;
    ASSERT_TRUE(enforcer.init(acl(fmt::format(
        "{{enabled: true, default_permission: '{}', rules: ["
        "{{id: 'allow', messages: ['put', 'declare_subscriber'], flows: ['ingress'], permission: 'allow',"
        " key_exprs: ['a/**', '*/**']}},"
        "{{id: 'deny', messages: ['put'], flows: ['ingress'], permission: 'deny', key_exprs: ['a/secret']}}],"
        " subjects: [{{id: 'alice', usernames: ['alice']}}, {{id: 'nobody', usernames: ['nobody']}}],"
        " policies: [{{rules: ['allow', 'deny'], subjects: ['alice']}}]}}",
        permission))));
    ASSERT_EQ(enforcer.subject_store().size(), 2u);
    const Permission fallback = std::string_view(permission) == "deny" ? Permission::Deny : Permission::Allow;
    check(enforcer, {
                        {"allowed key", 1, In, AclMessage::Put, "a/b", Permission::Allow},
                        {"deny wins on the same subject", 1, In, AclMessage::Put, "a/secret", Permission::Deny},
                        {"another flow", 1, Out, AclMessage::Put, "a/b", fallback},
                        {"another kind", 1, In, AclMessage::Query, "a/b", fallback},
                        {"declaration on ** covered by */**", 1, In, AclMessage::DeclareSubscriber, "**",
                         Permission::Allow},
                        {"subject without policy", 2, In, AclMessage::Put, "a/b", fallback},
                    });
    // Default Allow needs an enforcer only where a rule applies (ingress here).
    EXPECT_TRUE(enforcer.ingress_enabled());
    EXPECT_EQ(enforcer.egress_enabled(), fallback == Permission::Deny);
  }
  // A rule on one concrete key does not cover a wildcard declaration below it.
  PolicyEnforcer narrow;
  ASSERT_TRUE(narrow.init(acl("{enabled: true, rules: [{id: 'r', messages: ['declare_subscriber'], flows: ['ingress'],"
                              " permission: 'allow', key_exprs: ['a/b']}], subjects: [{id: 's'}],"
                              " policies: [{rules: ['r'], subjects: ['s']}]}")));
  check(narrow, {
                    {"exact key", 1, In, AclMessage::DeclareSubscriber, "a/b", Permission::Allow},
                    {"wildcard below", 1, In, AclMessage::DeclareSubscriber, "a/*", Permission::Deny},
                });
}

TEST(AclPolicy, SubjectsAreTheProductOfTheirPropertiesAndShareIds) {
  PolicyEnforcer enforcer;
  ASSERT_TRUE(enforcer.init(acl(
      "{enabled: true, rules: [{id: 'r', messages: ['put'], flows: ['egress'], permission: 'allow', key_exprs: ['**']}],"
      " subjects: [{id: 'four', interfaces: ['en0', 'en1'], usernames: ['alice', 'bob']},"
      " {id: 'same', interfaces: ['en1'], usernames: ['bob']}, {id: 'all'}],"
      " policies: [{rules: ['r'], subjects: ['same']}]}")));
  // Four combinations, "same" equal to one of them, plus the all-wildcard subject.
  ASSERT_EQ(enforcer.subject_store().size(), 5u);
  std::size_t shared = 0;
  for (const SubjectEntry& entry : enforcer.subject_store()) {
    if (entry.subject.interface.exactly == std::optional<std::string>("en1") &&
        entry.subject.username.exactly == std::optional<std::string>("bob")) {
      shared = entry.id;
    }
  }
  ASSERT_NE(shared, 0u);
  // The policy naming "same" applies to the combination of "four" it equals.
  EXPECT_EQ(enforcer.policy_decision_point(shared, InterceptorFlow::Egress, AclMessage::Put,
                                           keyexpr::from_str_unchecked("x")),
            Permission::Allow);

  SubjectQuery alice_en0{.interface = "en0", .cert_common_name = std::nullopt, .username = "alice",
                         .link_protocol = InterceptorLink::Tcp, .qid = std::nullopt};
  SubjectQuery nobody{};
  std::size_t matching_alice = 0;
  std::size_t matching_nobody = 0;
  for (const SubjectEntry& entry : enforcer.subject_store()) {
    matching_alice += entry.subject.matches(alice_en0);
    matching_nobody += entry.subject.matches(nobody);
  }
  EXPECT_EQ(matching_alice, 2u);   // en0+alice and the all-wildcard subject
  EXPECT_EQ(matching_nobody, 1u);  // only the all-wildcard subject
  EXPECT_EQ(alice_en0.to_string(), "Interface(en0)+Username(alice)+Transport(Tcp)");
  EXPECT_EQ(nobody.to_string(), "");
}

}  // namespace detail::access_control_test
}  // namespace qurel::net::routing::interceptor

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/internal/interceptor/access_control/enforcer.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport_test/messages.hpp>

namespace qurel::net::routing::interceptor {
namespace detail::access_control_enforcer_test {

using config::InterceptorFlow;
using config::Permission;
using detail::access_control_test::acl;
using testing::FakeTransportOptions;
using testing::FakeTransportUnicast;
using testing::link_on;

using test_support::passes;

message::NetworkMessage put_on(std::string_view key) {
  auto msg = transport_test::push(4, protocol::Reliability::Reliable, message::QoSType::default_qos(), 1);
  std::get<message::Push>(msg.body).wire_expr = message::WireExpr::from_key(key);
  return msg;
}

std::shared_ptr<AclEnforcer> factory(std::string_view json5) {
  auto factories = acl_interceptor_factories(acl(json5));
  EXPECT_TRUE(factories) << factories.error();
  if (!factories || factories->size() != 1) return nullptr;
  return std::dynamic_pointer_cast<AclEnforcer>(factories->front());
}

const char* kSubjects =
    "subjects: [{id: 'plain', usernames: ['alice']}, {id: 'certified', usernames: ['alice'],"
    " cert_common_names: ['cn']}, {id: 'en1', interfaces: ['en1']}]";

TEST(AclEnforcer, ClassifiesATransportIntoTheSubjectsItMatches) {
  auto acl_factory = factory(std::string("{enabled: true, rules: [{id: 'r', messages: ['put'], permission: 'allow',"
                                         " key_exprs: ['**']}], ") + kSubjects +
                             ", policies: [{rules: ['r'], subjects: ['plain', 'certified', 'en1']}]}");
  ASSERT_TRUE(acl_factory);
  auto id_of = [&](std::string_view name) -> std::size_t {
    for (const SubjectEntry& e : acl_factory->policy()->subject_store()) {
      if (name == "plain" && e.subject.username.exactly && !e.subject.cert_common_name.exactly) return e.id;
      if (name == "en1" && e.subject.interface.exactly) return e.id;
    }
    return 0;
  };
  struct Case {
    const char* name;
    std::vector<links::LinkAuthId> ids;
    std::vector<links::Link> links;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"alice over TCP, no certificate", {links::LinkAuthId::tcp()}, {}, {id_of("plain")}},
      {"alice over TLS without certificate", {links::LinkAuthId::tls(std::nullopt)}, {}, {id_of("plain")}},
      {"two interfaces, each matched",
       {links::LinkAuthId::tcp()},
       {link_on({"en0", "en1"}, links::LinkAuthId::tcp())},
       {id_of("plain"), id_of("en1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    transport::TransportAuthId auth(protocol::QurelIdProto::rand());
    auth.set_username(std::vector<std::uint8_t>{'a', 'l', 'i', 'c', 'e'});
    for (const auto& id : c.ids) auth.push_link_auth_id(id);
    FakeTransportOptions options;
    options.auth_ids = auth;
    options.links = c.links;
    auto transport = FakeTransportUnicast::open(options);
    auto subjects = acl_factory->classify(transport->handle());
    ASSERT_TRUE(subjects);
    // A subject matched through two queries (one per interface) is listed under each.
    std::set<std::size_t> ids;
    for (const AuthSubject& s : *subjects) ids.insert(s.id);
    EXPECT_EQ(ids, std::set<std::size_t>(c.expected.begin(), c.expected.end()));
    EXPECT_EQ(sink.contains("Transport returned multiple network interfaces"), c.links.size() == 1);
    transport->close_now(0);
  }
}

TEST(AclEnforcer, DefaultDenyFiltersOnlyTheKindsItDecides) {
  auto acl_factory = factory(
      "{enabled: true, rules: [{id: 'ok', messages: ['put'], permission: 'allow', key_exprs: ['ok/**']},"
      " {id: 'no', messages: ['put'], permission: 'deny', key_exprs: ['ok/**']}],"
      " subjects: [{id: 'yes', usernames: ['alice']}, {id: 'never', interfaces: ['lo']}],"
      " policies: [{rules: ['ok'], subjects: ['yes']}, {rules: ['no'], subjects: ['never']}]}");
  ASSERT_TRUE(acl_factory);
  transport::TransportAuthId auth(protocol::QurelIdProto::rand());
  auth.set_username(std::vector<std::uint8_t>{'a', 'l', 'i', 'c', 'e'});
  auth.push_link_auth_id(links::LinkAuthId::tcp());
  FakeTransportOptions options;
  options.auth_ids = auth;
  options.links = {link_on({"lo"}, links::LinkAuthId::tcp())};
  auto transport = FakeTransportUnicast::open(options);
  auto [ingress, egress] = acl_factory->new_transport_unicast(transport->handle());
  ASSERT_TRUE(ingress && egress);
  // Two subjects, one allowed and one denied: the put passes; decided anew or from the cache.
  for (const bool cached : {false, true}) {
    EXPECT_TRUE(passes(ingress, put_on("ok/x"), "ok/x", cached));
    EXPECT_FALSE(passes(egress, put_on("other"), "other", cached));
  }
  EXPECT_FALSE(passes(ingress, put_on("a/b"), std::nullopt));  // no key expression: dropped
  const message::ResponseFinal final_reply{.rid = 1, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = {}};
  message::Declare final_decl{.interest_id = 1, .ext_qos = message::QoSType::declare(), .ext_tstamp = {},
                              .ext_nodeid = {}, .body = message::DeclareFinal{}};
  message::Declare key_decl = final_decl;
  key_decl.body = message::DeclareKeyExpr{1, message::WireExpr::from_key("a/b")};
  message::Interest subscribers_interest{.id = 1,
                                         .mode = message::InterestMode::Current,
                                         .options = message::InterestOptions(message::InterestOptions::kSubscribers),
                                         .wire_expr = std::nullopt,
                                         .ext_qos = message::QoSType::declare(),
                                         .ext_tstamp = {},
                                         .ext_nodeid = {}};
  for (const auto& enforcer : {std::cref(ingress), std::cref(egress)}) {
    EXPECT_TRUE(passes(enforcer.get(), message::NetworkMessage(final_reply)));
    EXPECT_TRUE(passes(enforcer.get(), message::NetworkMessage(final_decl)));
    EXPECT_TRUE(passes(enforcer.get(), message::NetworkMessage(key_decl)));
    EXPECT_TRUE(passes(enforcer.get(), message::NetworkMessage(message::Oam{})));
    EXPECT_TRUE(passes(enforcer.get(), message::NetworkMessage(subscribers_interest)));
  }
  // An unresolved undeclaration passes ingress only.
  message::Declare undecl = final_decl;
  undecl.body = message::UndeclareSubscriber{1, message::WireExpr()};
  EXPECT_TRUE(passes(ingress, message::NetworkMessage(undecl), std::nullopt));
  EXPECT_FALSE(passes(egress, message::NetworkMessage(undecl), std::nullopt));
  transport->close_now(0);
}

TEST(AclEnforcer, FailsClosedAndAppliesTheDefaultWhereNoSubjectCanBeKnown) {
  const std::string deny_all_wildcard =
      "rules: [{id: 'no', messages: ['put'], permission: 'deny', key_exprs: ['**']}],"
      " subjects: [{id: 'anyone'}], policies: [{rules: ['no'], subjects: ['anyone']}]}";
  auto allow = factory("{enabled: true, default_permission: 'allow', " + deny_all_wildcard);
  ASSERT_TRUE(allow);
  // A transport without link identity still matches the all-wildcard subject.
  auto bare = FakeTransportUnicast::open({});
  auto [in, out] = allow->new_transport_unicast(bare->handle());
  ASSERT_TRUE(in);
  EXPECT_FALSE(passes(in, put_on("a/b")));
  // A transport closed before classification: deny-all enforcers both ways.
  auto closed = FakeTransportUnicast::open({});
  transport::TransportUnicast handle = closed->handle();
  closed->close_now(0);
  closed.reset();
  auto [closed_in, closed_out] = allow->new_transport_unicast(handle);
  ASSERT_TRUE(closed_in && closed_out);
  EXPECT_FALSE(passes(closed_in, put_on("x")));
  EXPECT_FALSE(passes(closed_out, put_on("x")));
  // Multicast: the default applies (nothing installed under Allow).
  EXPECT_EQ(allow->new_peer_multicast(transport::TransportMulticast()), nullptr);
  auto deny = factory("{enabled: true, " + deny_all_wildcard);
  ASSERT_TRUE(deny);
  auto peer = deny->new_peer_multicast(transport::TransportMulticast());
  ASSERT_TRUE(peer);
  EXPECT_FALSE(passes(peer, put_on("a/b")));
  EXPECT_TRUE(deny->new_transport_multicast(transport::TransportMulticast()));
  // Default Allow with ingress-only rules: only an ingress enforcer.
  auto ingress_only = factory(
      "{enabled: true, default_permission: 'allow', rules: [{id: 'r', messages: ['put'], flows: ['ingress'],"
      " permission: 'deny', key_exprs: ['a/**']}], subjects: [{id: 's'}], policies: [{rules: ['r'], subjects: ['s']}]}");
  ASSERT_TRUE(ingress_only);
  auto [only_in, no_out] = ingress_only->new_transport_unicast(bare->handle());
  EXPECT_TRUE(only_in);
  EXPECT_FALSE(no_out);
  bare->close_now(0);
  // A failing policy fails the factories.
  auto failed = acl_interceptor_factories(acl("{enabled: true, rules: [{id: '', messages: ['put'], permission: 'allow',"
                                              " key_exprs: ['a']}], subjects: [{id: 's'}], policies: [{rules: ['r'], subjects: ['s']}]}"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Access control not enabled due to: Found empty rule id in rules list");
}

}  // namespace detail::access_control_enforcer_test
}  // namespace qurel::net::routing::interceptor
