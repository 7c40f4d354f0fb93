// The downsampling, low-pass and QoS-overwrite interceptors: which transports get them, what
// they let pass or rewrite, with a fake clock where time matters.
#include <qurel/config/config.hpp>
#include <qurel/net/routing/internal/interceptor/access_control/enforcer.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/net/routing/internal/interceptor/downsampling.hpp>
#include <qurel/net/routing/internal/interceptor/low_pass.hpp>
#include <qurel/net/routing/internal/interceptor/qos_overwrite.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/transport/transport_multicast.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interceptor_test_support.hpp"

namespace qurel::net::routing::interceptor {
namespace detail::interceptors_test {

using namespace std::chrono_literals;
using protocol::CongestionControl;
using protocol::Priority;
using testing::FakeTransportOptions;
using testing::FakeTransportUnicast;

config::Config parse(std::string_view json5) {
  auto parsed = config::Config::from_json5(json5);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : config::Config{};
}

using test_support::KeyContext;
using test_support::passes;

buffers::QBuf bytes(std::size_t n) { return buffers::QBuf::copy_of(std::vector<std::uint8_t>(n, 0x5A)); }

message::NetworkMessage put(std::size_t payload, std::optional<std::size_t> attachment = std::nullopt,
                            message::QoSType qos = message::QoSType::default_qos()) {
  message::Put body;
  body.payload = bytes(payload);
  if (attachment) body.ext_attachment = bytes(*attachment);
  return message::NetworkMessage(
      message::Push(message::WireExpr::from_key("k"), qos, std::nullopt, message::NodeIdType{}, std::move(body)));
}

message::NetworkMessage del(std::optional<std::size_t> attachment = std::nullopt) {
  message::Del body;
  if (attachment) body.ext_attachment = bytes(*attachment);
  return message::NetworkMessage(message::Push(message::WireExpr::from_key("k"), message::QoSType::default_qos(),
                                               std::nullopt, message::NodeIdType{}, std::move(body)));
}

message::NetworkMessage query(std::size_t payload = 0) {
  message::Request request{.id = 1,
                           .wire_expr = message::WireExpr::from_key("k"),
                           .ext_qos = message::QoSType::default_qos(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = {},
                           .ext_budget = std::nullopt,
                           .ext_timeout = std::nullopt,
                           .payload = {}};
  if (payload > 0)
    request.payload.ext_body = message::QueryBodyType{.encoding = {}, .ext_shm = false, .payload = bytes(payload)};
  return message::NetworkMessage(std::move(request));
}

message::NetworkMessage reply(std::size_t payload) {
  message::Put body;
  body.payload = bytes(payload);
  message::Reply r;
  r.payload = std::move(body);
  return message::NetworkMessage(message::Response{.rid = 1,
                                                   .wire_expr = message::WireExpr::from_key("k"),
                                                   .payload = std::move(r),
                                                   .ext_qos = message::QoSType::default_qos(),
                                                   .ext_tstamp = std::nullopt,
                                                   .ext_respid = std::nullopt});
}

// A transport whose links report `interfaces` (one link each) over TCP.
std::shared_ptr<FakeTransportUnicast> transport_on(std::vector<std::string> interfaces = {},
                                                   links::LinkAuthId id = links::LinkAuthId::tcp()) {
  FakeTransportOptions options;
  for (std::string& name : interfaces) options.links.push_back(testing::link_on({std::move(name)}, id));
  transport::TransportAuthId auth(options.qid);
  auth.push_link_auth_id(id);
  options.auth_ids = auth;
  return FakeTransportUnicast::open(options);
}

// The (ingress, egress) interceptors the single factory of `factories` gives `transport`.
std::pair<Interceptor, Interceptor> made_for(const QResult<InterceptorFactories>& factories,
                                             const std::shared_ptr<FakeTransportUnicast>& transport) {
  EXPECT_TRUE(factories) << factories.error();
  if (!factories || factories->size() != 1) return {};
  return factories->front()->new_transport_unicast(transport->handle());
}

// ---- Downsampling ----

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  DownsamplingClock clock() {
    return [this] { return now; };
  }
};

QResult<InterceptorFactories> downsampling(std::string_view section, FakeClock& clock) {
  const config::Config config = parse(fmt::format("{{downsampling: {}}}", section));
  return downsampling_interceptor_factories(config.downsampling, clock.clock());
}

TEST(Downsampling, LetsOneMessagePerPeriodPassPerRule) {
  FakeClock clock;
  auto transport = transport_on();
  auto [in, out] = made_for(
      downsampling("[{messages: ['put'], rules: [{key_expr: 'a/**', freq: 10}, {key_expr: 'b', freq: 3}]}]", clock),
      transport);
  ASSERT_TRUE(in && out);
  // Every 30 ms at 10 Hz: the 1st, 5th and 9th pass (at least 100 ms after the last passed).
  std::vector<bool> passed;
  for (int i = 0; i < 10; ++i) {
    passed.push_back(passes(in, put(8), "a/x", i % 2 == 0));
    clock.now += 30ms;
  }
  EXPECT_EQ(passed, (std::vector<bool>{true, false, false, false, true, false, false, false, true, false}));
  // a/x and a/y share the rule's timer; the egress side has its own.
  clock.now += 1s;
  EXPECT_TRUE(passes(in, put(8), "a/y"));
  EXPECT_FALSE(passes(in, put(8), "a/x"));
  EXPECT_TRUE(passes(out, put(8), "a/x"));
  // 3 Hz: a period of 333333333 ns, truncated.
  EXPECT_TRUE(passes(in, put(8), "b"));
  clock.now += 333333332ns;
  EXPECT_FALSE(passes(in, put(8), "b"));
  clock.now += 1ns;
  EXPECT_TRUE(passes(in, put(8), "b"));
  // No rule, no key, or a kind not configured: untouched.
  EXPECT_TRUE(passes(in, put(8), "c"));
  EXPECT_TRUE(passes(in, put(8), std::nullopt));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(passes(in, del(), "a/x"));
  transport->close_now(0);
}

TEST(Downsampling, FrequenciesAndKinds) {
  struct Case {
    const char* name;
    std::string section;
    std::vector<message::NetworkMessage> messages;  // sent back to back on a/b
    std::vector<bool> passed;
  };
  const std::vector<Case> cases = {
      {"frequency 0 drops from the start",
       "[{messages: ['put'], rules: [{key_expr: 'a/b', freq: 0}]}]",
       {put(1), put(1)},
       {false, false}},
      {"a negative frequency sets no limit",
       "[{messages: ['put'], rules: [{key_expr: 'a/b', freq: -5}]}]",
       {put(1), put(1), put(1)},
       {true, true, true}},
      {"a period longer than the clock has run still lets the first pass",
       "[{messages: ['put'], rules: [{key_expr: 'a/b', freq: 1e-15}]}]",
       {put(1), put(1)},
       {true, false}},
      {"delete only leaves puts alone",
       "[{messages: ['delete'], rules: [{key_expr: 'a/**', freq: 1}]}]",
       {put(1), put(1), del(), del()},
       {true, true, true, false}},
      {"push limits puts and deletes",
       "[{messages: ['push'], rules: [{key_expr: 'a/**', freq: 1}]}]",
       {put(1), del()},
       {true, false}},
      {"query and reply",
       "[{messages: ['query', 'reply'], rules: [{key_expr: 'a/**', freq: 1}]}]",
       {query(), reply(1), put(1)},
       {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto transport = transport_on();
    auto [in, out] = made_for(downsampling(c.section, clock), transport);
    ASSERT_TRUE(in);
    std::vector<bool> passed;
    for (const message::NetworkMessage& m : c.messages) passed.push_back(passes(in, message::NetworkMessage(m)));
    EXPECT_EQ(passed, c.passed);
    transport->close_now(0);
  }
}

TEST(Downsampling, TransportsAndDirectionsARuleSetAppliesTo) {
  const std::string rules = "messages: ['put'], rules: [{key_expr: 'a/**', freq: 1}]";
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> interfaces;
    bool ingress, egress;
  };
  const std::vector<Case> cases = {
      {"both directions by default", "", {}, true, true},
      {"egress only", ", flows: ['egress']", {}, false, true},
      {"an interface it names", ", interfaces: ['en1']", {"en1"}, true, true},
      {"an interface it does not name", ", interfaces: ['en1']", {"en0"}, false, false},
      {"one of two links on another interface", ", interfaces: ['en1']", {"en1", "en0"}, false, false},
      {"a link protocol it names", ", link_protocols: ['tcp']", {}, true, true},
      {"a link protocol it does not name", ", link_protocols: ['udp']", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto transport = transport_on(c.interfaces);
    auto [in, out] = made_for(downsampling("[{" + rules + c.extra + "}]", clock), transport);
    EXPECT_EQ(in != nullptr, c.ingress);
    EXPECT_EQ(out != nullptr, c.egress);
    transport->close_now(0);
  }
  FakeClock clock;
  auto factories = downsampling("[{" + rules + "}]", clock);
  ASSERT_TRUE(factories);
  EXPECT_EQ(factories->front()->new_peer_multicast(transport::TransportMulticast()), nullptr);
  auto repeated = downsampling("[{id: 'x', " + rules + "}, {id: 'y', " + rules + "}, {id: 'x', " + rules + "}]", clock);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "Invalid Downsampling config: id '\"x\"' is repeated");
}

// ---- Low-pass filter ----

QResult<InterceptorFactories> low_pass(std::string_view section) {
  const config::Config config = parse(fmt::format("{{low_pass_filter: {}}}", section));
  return low_pass_interceptor_factories(config.low_pass_filter);
}

TEST(LowPass, TheTightestIncludingRuleLimitsPayloadAndAttachment) {
  auto transport = transport_on({"en0"});
  auto [in, out] =
      made_for(low_pass("[{messages: ['put', 'delete', 'query', 'reply'], key_exprs: ['a/**'], size_limit: 1000},"
                        " {messages: ['put', 'delete'], key_exprs: ['a/b'], size_limit: 10},"
                        " {messages: ['put'], key_exprs: ['c'], size_limit: 10},"
                        " {messages: ['put'], key_exprs: ['c'], size_limit: 1000}]"),
               transport);
  ASSERT_TRUE(in && out);
  struct Case {
    const char* name;
    message::NetworkMessage msg;
    std::optional<std::string> key;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"equal to the limit", put(10), "a/b", true},
      {"one byte more", put(11), "a/b", false},
      {"the attachment counts", put(6, 5), "a/b", false},
      {"a/** alone applies to a/c", put(500), "a/c", true},
      {"a/b does not apply to a/*", put(500), "a/*", true},
      {"a/** does apply to a/*", put(1001), "a/*", false},
      {"a later rule at the same key replaces the earlier", put(500), "c", true},
      {"a delete is its attachment", del(11), "a/b", false},
      {"a delete without attachment is 0 bytes", del(), "a/b", true},
      {"a query's payload", query(1001), "a/x", false},
      {"a reply's payload", reply(1000), "a/x", true},
      {"no rule: no limit", put(100000), "z", true},
      {"no key and no cache: limit 0", put(1), std::nullopt, false},
      {"an empty put with no key", put(0), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Interceptor* side : {&in, &out}) {
      EXPECT_EQ(passes(*side, message::NetworkMessage(c.msg), c.key), c.passes);
      if (c.key) {
        EXPECT_EQ(passes(*side, message::NetworkMessage(c.msg), c.key, true), c.passes) << "from the cache";
      }
    }
  }
  transport->close_now(0);
}

TEST(LowPass, TransportsAndDirectionsTheRulesApplyTo) {
  const std::string limit = "messages: ['put'], key_exprs: ['**'], size_limit: 1";
  struct Case {
    const char* name;
    std::string rules;
    std::vector<std::string> interfaces;
    bool ingress, egress;
  };
  const std::vector<Case> cases = {
      {"an interface rule on that interface, any protocol",
       "[{interfaces: ['en0'], " + limit + "}]",
       {"en1", "en0"},
       true,
       true},
      {"an interface rule elsewhere", "[{interfaces: ['en0'], " + limit + "}]", {"en1"}, false, false},
      {"another protocol: no subject", "[{link_protocols: ['udp'], " + limit + "}]", {}, false, false},
      {"egress only", "[{flows: ['egress'], " + limit + "}]", {}, false, true},
      {"egress only, and ingress elsewhere",
       "[{flows: ['egress'], " + limit + "}, {flows: ['ingress'], link_protocols: ['udp'], " + limit + "}]",
       {},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = transport_on(c.interfaces);
    auto [in, out] = made_for(low_pass(c.rules), transport);
    EXPECT_EQ(in != nullptr, c.ingress);
    EXPECT_EQ(out != nullptr, c.egress);
    transport->close_now(0);
  }
  auto none = low_pass("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto repeated = low_pass("[{id: 'r', " + limit + "}, {id: 'r', " + limit + "}]");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "Invalid low-pass filter config: id '\"r\"' is repeated");
}

// ---- QoS overwrite ----

QResult<InterceptorFactories> qos_overwrite(std::string_view network) {
  const config::Config config = parse(fmt::format("{{qos: {{network: {}}}}}", network));
  return qos_overwrite_interceptor_factories(config.qos.network);
}

// The QoS `msg` leaves `interceptor` with (it always passes).
message::QoSType rewritten(const Interceptor& interceptor, message::NetworkMessage msg,
                           std::optional<std::string> key = "a/b") {
  EXPECT_TRUE(passes(interceptor, msg, std::move(key)));
  return msg.qos();
}

message::QoSType qos_of(Priority p, CongestionControl cc = CongestionControl::Drop, bool express = false) {
  return message::QoSType(p, cc, express);
}

TEST(QosOverwrite, RewritesWhatItsConditionsSelect) {
  struct Case {
    const char* name;
    std::string rule;
    message::NetworkMessage msg;
    std::optional<std::string> key;
    message::QoSType expected;
  };
  const auto data = qos_of(Priority::Data);
  const std::vector<Case> cases = {
      {"no key list: every key", "messages: ['put'], overwrite: {priority: 'real_time'}", put(1), "z/z",
       qos_of(Priority::RealTime)},
      {"no key list, no key known", "messages: ['put'], overwrite: {priority: 'real_time'}", put(1), std::nullopt,
       qos_of(Priority::RealTime)},
      {"a key it includes", "messages: ['put'], key_exprs: ['a/**'], overwrite: {express: true}", put(1), "a/b",
       qos_of(Priority::Data, CongestionControl::Drop, true)},
      {"a key it does not include", "messages: ['put'], key_exprs: ['a/c'], overwrite: {express: true}", put(1), "a/b",
       data},
      {"no key known with a key list", "messages: ['put'], key_exprs: ['**'], overwrite: {express: true}", put(1),
       std::nullopt, data},
      {"put only leaves deletes", "messages: ['put'], overwrite: {priority: 'real_time'}", del(), "a/b", data},
      {"put only leaves queries", "messages: ['put'], overwrite: {priority: 'real_time'}", query(), "a/b", data},
      {"a query", "messages: ['query'], overwrite: {priority: 'real_time'}", query(), "a/b",
       qos_of(Priority::RealTime)},
      {"a reply never", "messages: ['put', 'delete', 'query'], overwrite: {priority: 'real_time'}", reply(1), "a/b",
       data},
      {"+3 on 6", "messages: ['put'], overwrite: {priority: 3}", put(1, std::nullopt, qos_of(Priority::DataLow)), "a/b",
       qos_of(Priority::Background)},
      {"+3 on 2", "messages: ['put'], overwrite: {priority: 3}",
       put(1, std::nullopt, qos_of(Priority::InteractiveHigh)), "a/b", qos_of(Priority::Data)},
      {"-3 on 2 stops at 1", "messages: ['put'], overwrite: {priority: -3}",
       put(1, std::nullopt, qos_of(Priority::InteractiveHigh)), "a/b", qos_of(Priority::RealTime)},
      {"-3 on 5", "messages: ['put'], overwrite: {priority: -3}", put(1), "a/b", qos_of(Priority::InteractiveHigh)},
      {"size 99 is below the range", "messages: ['put'], payload_size: '100..200', overwrite: {express: true}", put(99),
       "a/b", data},
      {"size 100 is in it", "messages: ['put'], payload_size: '100..200', overwrite: {express: true}", put(100), "a/b",
       qos_of(Priority::Data, CongestionControl::Drop, true)},
      {"size 200 is in it", "messages: ['put'], payload_size: '100..200', overwrite: {express: true}", put(200), "a/b",
       qos_of(Priority::Data, CongestionControl::Drop, true)},
      {"size 201 is above it", "messages: ['put'], payload_size: '100..200', overwrite: {express: true}", put(201),
       "a/b", data},
      {"the attachment does not count", "messages: ['put'], payload_size: '100..200', overwrite: {express: true}",
       put(150, 10000), "a/b", qos_of(Priority::Data, CongestionControl::Drop, true)},
      {"the express filter takes express messages",
       "messages: ['put'], qos: {express: true}, overwrite: {priority: 'background'}",
       put(1, std::nullopt, qos_of(Priority::Data, CongestionControl::Drop, true)), "a/b",
       qos_of(Priority::Background, CongestionControl::Drop, true)},
      {"the express filter leaves the others",
       "messages: ['put'], qos: {express: true}, overwrite: {priority: 'background'}", put(1), "a/b", data},
      {"the reliability filter",
       "messages: ['put'], qos: {reliability: 'best_effort'}, overwrite: {priority: 'background'}", put(1), "a/b",
       data},
      {"block over block first", "messages: ['put'], overwrite: {congestion_control: 'block'}",
       put(1, std::nullopt, qos_of(Priority::Data, CongestionControl::BlockFirst)), "a/b",
       qos_of(Priority::Data, CongestionControl::Block)},
      {"drop clears both", "messages: ['put'], overwrite: {congestion_control: 'drop'}",
       put(1, std::nullopt, qos_of(Priority::Data, CongestionControl::Block)), "a/b", data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = transport_on();
    auto [in, out] = made_for(qos_overwrite("[{" + c.rule + "}]"), transport);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(rewritten(in, c.msg, c.key).as_u8(), c.expected.as_u8());
    if (c.key) {
      message::NetworkMessage copy = c.msg;
      EXPECT_TRUE(passes(out, copy, c.key, true));
      EXPECT_EQ(copy.qos().as_u8(), c.expected.as_u8()) << "from the cache";
    }
    transport->close_now(0);
  }
}

TEST(QosOverwrite, RulesApplyInOrderAndToTheTransportsTheyName) {
  // The second rule's filter sees the priority the first wrote.
  auto transport = transport_on({"en0"});
  auto factories = qos_overwrite(
      "[{messages: ['put'], overwrite: {priority: 'interactive_low'}},"
      " {messages: ['put'], qos: {priority: 'interactive_low'}, overwrite: {express: true}}]");
  ASSERT_TRUE(factories);
  ASSERT_EQ(factories->size(), 2u);
  std::vector<Interceptor> ingress;
  for (const auto& f : *factories) ingress.push_back(f->new_transport_unicast(transport->handle()).first);
  auto chain = InterceptorsChain::into_shared(InterceptorsChain(std::move(ingress), 1));
  message::NetworkMessage msg = put(1);
  KeyContext ctx("a/b");
  message::NetworkMessageMut view(msg);
  EXPECT_TRUE(chain->intercept(view, ctx));
  EXPECT_EQ(msg.qos().as_u8(), qos_of(Priority::InteractiveLow, CongestionControl::Drop, true).as_u8());

  const std::string rule = "messages: ['put'], overwrite: {express: true}";
  const std::string peer = fmt::format("{}", transport->get_qid());
  struct Case {
    const char* name;
    std::string extra;
    bool ingress, egress;
  };
  const std::vector<Case> cases = {
      {"its node id", ", qids: ['" + peer + "']", true, true},
      {"another node id", ", qids: ['abcdef']", false, false},
      {"its interface", ", interfaces: ['en0']", true, true},
      {"another interface", ", interfaces: ['en1']", false, false},
      {"another link protocol", ", link_protocols: ['quic']", false, false},
      {"ingress only", ", flows: ['ingress']", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [in, out] = made_for(qos_overwrite("[{" + rule + c.extra + "}]"), transport);
    EXPECT_EQ(in != nullptr, c.ingress);
    EXPECT_EQ(out != nullptr, c.egress);
  }
  transport->close_now(0);
  auto repeated = qos_overwrite("[{id: 'q', " + rule + "}, {id: 'q', " + rule + "}]");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "Invalid Qos Overwrite config: id '\"q\"' is repeated");
}

}  // namespace detail::interceptors_test
}  // namespace qurel::net::routing::interceptor

namespace qurel::net::routing::interceptor {
namespace detail::interceptors_test {

TEST(InterceptorFactories, EveryKindInChainOrderAndTheFirstErrorFailsThem) {
  const std::string sections =
      "downsampling: [{messages: ['put'], rules: [{key_expr: 'a', freq: 1}]}],"
      " access_control: {enabled: true, default_permission: 'allow', rules: [], subjects: [], policies: []},"
      " qos: {network: [{messages: ['put'], overwrite: {express: true}}]},"
      " low_pass_filter: [{messages: ['put'], key_exprs: ['a'], size_limit: 1}]";
  auto factories = interceptor_factories(parse("{" + sections + "}"));
  ASSERT_TRUE(factories) << factories.error();
  ASSERT_EQ(factories->size(), 4u);
  EXPECT_NE(std::dynamic_pointer_cast<AclEnforcer>((*factories)[1]), nullptr);
  // Downsampling first, low-pass last: what each gives a transport tells them apart.
  auto transport = transport_on();
  auto [down_in, down_out] = (*factories)[0]->new_transport_unicast(transport->handle());
  ASSERT_TRUE(down_in);
  EXPECT_TRUE(passes(down_in, put(5), "a"));
  EXPECT_FALSE(passes(down_in, put(5), "a")) << "a second put within the second is downsampled";
  auto [low_in, low_out] = (*factories)[3]->new_transport_unicast(transport->handle());
  ASSERT_TRUE(low_in);
  EXPECT_FALSE(passes(low_in, put(5), "a")) << "5 bytes are over the low-pass limit";
  transport->close_now(0);

  // A node whose QoS rules repeat an id builds no tables.
  auto failed = testing::TestNode::create(
      "{mode: 'peer', id: 'a1', qos: {network: [{id: 'q', messages: ['put'], overwrite: {express: true}},"
      " {id: 'q', messages: ['put'], overwrite: {express: true}}]}}");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Invalid Qos Overwrite config: id '\"q\"' is repeated"), std::string::npos)
      << failed.error().message();
}

}  // namespace detail::interceptors_test
}  // namespace qurel::net::routing::interceptor
