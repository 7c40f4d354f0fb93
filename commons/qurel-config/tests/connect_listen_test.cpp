#include <qurel/config/connection_retry.hpp>
#include <qurel/config/sections/connect_listen.hpp>
#include <qurel/config/sections/open.hpp>
#include <qurel/log/capture_sink.hpp>

#include "section_helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace connect_listen_test {
namespace {

using namespace qurel::config;
using namespace section_test;
using qurel::protocol::WhatAmI;

const std::string kListenDefault =
    R"({"timeout_ms":null,"endpoints":{"router":["tcp/[::]:7447"],"peer":["tcp/[::]:0"]},"exit_on_failure":null,"retry":null})";
const std::string kConnectDefault = R"({"timeout_ms":null,"endpoints":[],"exit_on_failure":null,"retry":null})";

TEST(ConnectListenSections, ReadWithDefaultsAndExactRefusals) {
  struct Case {
    const char* name;
    bool listen;
    const char* input;
    std::string expected;
  };
  const Case cases[] = {
      {.name = "empty listen", .listen = true, .input = "{}", .expected = "ok: " + kListenDefault},
      {.name = "empty connect", .listen = false, .input = "{}", .expected = "ok: " + kConnectDefault},
      {.name = "empty array connect", .listen = false, .input = "[]", .expected = "ok: " + kConnectDefault},
      {.name = "listen endpoints replaced whole", .listen = true, .input = "{endpoints: []}",
       .expected = R"(ok: {"timeout_ms":null,"endpoints":[],"exit_on_failure":null,"retry":null})"},
      {.name = "duplicate", .listen = false, .input = "{timeout_ms: 1, timeout_ms: 2}",
       .expected = "err: duplicate field `timeout_ms`"},
      {.name = "unknown key", .listen = false, .input = "{timeouts: 1}",
       .expected = "err: unknown field `timeouts`, expected one of `timeout_ms`, `endpoints`, `exit_on_failure`, "
                   "`retry`"},
      {.name = "retry skips unknown keys", .listen = false, .input = "{retry: {period_init_ms: 500, jitter: {x: [1]}}}",
       .expected = R"(ok: {"timeout_ms":null,"endpoints":[],"exit_on_failure":null,"retry":{"period_init_ms":500,"period_max_ms":null,"period_increase_factor":null}})"},
      {.name = "retry too short", .listen = false, .input = "{retry: [500]}",
       .expected = "err: invalid length 1, expected struct ConnectionRetryModeDependentConf with 3 elements"},
      {.name = "retry nulls", .listen = false, .input = "{retry: [500, null, null]}",
       .expected = R"(ok: {"timeout_ms":null,"endpoints":[],"exit_on_failure":null,"retry":{"period_init_ms":500,"period_max_ms":null,"period_increase_factor":null}})"},
      {.name = "retry extra element", .listen = false, .input = "{retry: [500, {peer: 600}, 1.5, 7]}",
       .expected = R"(ok: {"timeout_ms":null,"endpoints":[],"exit_on_failure":null,"retry":{"period_init_ms":500,"period_max_ms":{"peer":600},"period_increase_factor":1.5}})"},
      {.name = "retry of wrong kind", .listen = false, .input = "{retry: 5}",
       .expected = "err: invalid type: integer `5`, expected struct ConnectionRetryModeDependentConf"},
      {.name = "positional section", .listen = true, .input = "[-1, ['tcp/127.0.0.1:1'], true]",
       .expected = R"(ok: {"timeout_ms":-1,"endpoints":["tcp/127.0.0.1:1"],"exit_on_failure":true,"retry":null})"},
      {.name = "string connect", .listen = false, .input = "'tcp/127.0.0.1:7447'",
       .expected = "err: invalid type: string \"tcp/127.0.0.1:7447\", expected struct ConnectConfig"},
      {.name = "null listen", .listen = true, .input = "null",
       .expected = "err: invalid type: unit value, expected struct ListenConfig"},
      {.name = "endpoints null", .listen = false, .input = "{endpoints: null}",
       .expected = "err: invalid type: unit value, expected list of endpoints or mode dependent list of endpoints"},
  };
  for (const Case& c : cases) {
    const std::string got = c.listen ? read_outcome<ListenConfig>(c.input) : read_outcome<ConnectConfig>(c.input);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ConnectListenSections, DefaultListenEndpointsByMode) {
  const ListenConfig listen;
  EXPECT_EQ(for_mode(listen.endpoints, WhatAmI::Router), EndPoints{*EndPoint::from_str("tcp/[::]:7447")});
  EXPECT_EQ(for_mode(listen.endpoints, WhatAmI::Peer), EndPoints{*EndPoint::from_str("tcp/[::]:0")});
  EXPECT_EQ(for_mode(listen.endpoints, WhatAmI::Client), std::nullopt);
  const auto emptied = read_ok<ListenConfig>("{endpoints: []}");
  EXPECT_EQ(for_mode(emptied.endpoints, WhatAmI::Router), EndPoints{});
  EXPECT_EQ(debug_string(ConnectConfig{}),
            "ConnectConfig { timeout_ms: None, endpoints: Unique([]), exit_on_failure: None, retry: None }");
}

TEST(ConnectListenSections, PathAccessReachesOnlyTheFourKeys) {
  ConnectConfig connect;
  EXPECT_EQ(lookup(connect, "endpoints"), "[]");
  EXPECT_EQ(insert_outcome(connect, "retry/period_init_ms", "500"), R"(Str("unknown key"))");
  EXPECT_EQ(insert_outcome(connect, "endpoints/x", "[]"), R"(Str("unknown key"))");
  EXPECT_EQ(insert_outcome(connect, "", "1"), R"(Str("unknown key"))");
  EXPECT_EQ(lookup(connect, "retry/period_init_ms"), "lookup failed: NoMatchingKey");

  EXPECT_EQ(insert_outcome(connect, "retry", "{period_max_ms: 9000}"), "ok");
  EXPECT_EQ(insert_outcome(connect, "/retry/", "{period_init_ms: 500}"), "ok");
  EXPECT_EQ(lookup(connect, "retry"), R"({"period_init_ms":500,"period_max_ms":null,"period_increase_factor":null})");

  EXPECT_EQ(insert_outcome(connect, "endpoints", "{peer: []}"), "ok");
  EXPECT_EQ(lookup(connect, "endpoints"), R"({"peer":[]})");
  EXPECT_EQ(insert_outcome(connect, "endpoints", "null").substr(0, 9), "Json5Err(");
  EXPECT_EQ(lookup(connect, "endpoints"), R"({"peer":[]})");

  ListenConfig listen;
  EXPECT_EQ(insert_outcome(listen, "timeout_ms", "5"), "ok");
  EXPECT_EQ(lookup(listen, "timeout_ms"), "5");
  EXPECT_EQ(insert_outcome(listen, "timeout_ms", "null"), "ok");
  EXPECT_EQ(lookup(listen, "timeout_ms"), "null");
}

TEST(OpenSection, ReadsWritesAndReachesBothSwitches) {
  const std::string unset = R"(ok: {"return_conditions":{"connect_scouted":null,"declares":null}})";
  struct Case {
    const char* input;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", unset},
      {"{return_conditions: {}}", unset},
      {"[]", unset},
      {"{return_conditions: {declares: null}}", unset},
      {"{return_conditions: [false]}", R"(ok: {"return_conditions":{"connect_scouted":false,"declares":null}})"},
      {"{return_conditions: null}", "err: invalid type: unit value, expected struct ReturnConditionsConf"},
      {"{return_conditions: {declares: 0}}", "err: invalid type: integer `0`, expected a boolean"},
      {"{return_conditions: {declares: null, declares: true}}", "err: duplicate field `declares`"},
      {"{return_conditions: {wait: true}}", "err: unknown field `wait`, expected `connect_scouted` or `declares`"},
      {"{conditions: {}}", "err: unknown field `conditions`, expected `return_conditions`"},
      {"true", "err: invalid type: boolean `true`, expected struct OpenConf"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<OpenConf>(c.input), c.expected) << c.input;

  OpenConf open;
  EXPECT_EQ(lookup(open, "return_conditions/declares"), "null");
  EXPECT_EQ(insert_outcome(open, "/return_conditions/declares", "false"), "ok");
  EXPECT_EQ(lookup(open, "return_conditions/declares"), "false");
  EXPECT_EQ(lookup(open, "return_conditions"), R"({"connect_scouted":null,"declares":false})");
  EXPECT_EQ(insert_outcome(open, "return_conditions/declares/x", "true"), R"(Str("unknown key"))");
  EXPECT_EQ(insert_outcome(open, "return_conditions", "null").substr(0, 9), "Json5Err(");
  EXPECT_EQ(insert_outcome(open, "return_conditions/connect_scouted", "true"), "ok");
  EXPECT_EQ(insert_outcome(open, "return_conditions/connect_scouted", "null"), "ok");
  EXPECT_EQ(debug_string(open),
            "OpenConf { return_conditions: ReturnConditionsConf { connect_scouted: None, declares: Some(false) } }");
}

// ---- the retry policy of one endpoint ----------------------------------------------------

struct RetryFixture : ::testing::Test {
  ConnectConfig connect;
  ListenConfig listen;
  qurel::log::CaptureSink sink;

  ConnectionRetryConf policy(std::optional<WhatAmI> mode, bool is_listen, std::string_view endpoint = "") {
    if (endpoint.empty()) return get_retry_config(mode, connect, listen, nullptr, is_listen);
    auto e = EndPoint::from_str(endpoint);
    EXPECT_TRUE(e.has_value()) << endpoint;
    return get_retry_config(mode, connect, listen, &*e, is_listen);
  }
  static ConnectionRetryConf conf(bool exit, std::int64_t init, std::int64_t max, double factor) {
    return ConnectionRetryConf{exit, init, max, factor};
  }
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& l : sink.lines()) n += (l.target == "qurel_config" && l.level == qurel::log::Level::warn);
    return n;
  }
};

TEST_F(RetryFixture, BuiltInValuesPerModeAndSection) {
  EXPECT_EQ(policy(WhatAmI::Peer, false), conf(false, 1000, 4000, 2.0));
  EXPECT_EQ(policy(WhatAmI::Router, false), conf(false, 1000, 4000, 2.0));
  EXPECT_EQ(policy(WhatAmI::Client, false), conf(true, 1000, 4000, 2.0));
  for (WhatAmI w : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) EXPECT_TRUE(policy(w, true).exit_on_failure);
  EXPECT_EQ(policy(std::nullopt, false), policy(WhatAmI::Peer, false));
  EXPECT_EQ(fmt::format("{}", policy(WhatAmI::Peer, false)),
            "ConnectionRetryConf { exit_on_failure: false, period_init_ms: 1000, period_max_ms: 4000, "
            "period_increase_factor: 2.0 }");
}

TEST_F(RetryFixture, SectionValuesApplyPerModeAndFallBackPerKey) {
  connect = read_ok<ConnectConfig>("{retry: {period_init_ms: {router: 500}}, exit_on_failure: {router: true}}");
  EXPECT_EQ(policy(WhatAmI::Router, false), conf(true, 500, 4000, 2.0));
  EXPECT_EQ(policy(WhatAmI::Peer, false), conf(false, 1000, 4000, 2.0));
  EXPECT_EQ(policy(WhatAmI::Client, false), conf(true, 1000, 4000, 2.0));
  // The listen section is separate.
  listen = read_ok<ListenConfig>("{exit_on_failure: false, retry: [10, 20, 3]}");
  EXPECT_EQ(policy(std::nullopt, true), conf(false, 10, 20, 3.0));
}

TEST_F(RetryFixture, EndpointOverridesApplyOneByOne) {
  connect = read_ok<ConnectConfig>("{retry: {period_max_ms: 8000}}");
  EXPECT_EQ(policy(WhatAmI::Peer, false,
                   "tcp/127.0.0.1:7447#retry_period_init_ms=250;retry_period_increase_factor=1.5"),
            conf(false, 250, 8000, 1.5));
  EXPECT_EQ(policy(WhatAmI::Peer, false, "tcp/127.0.0.1:7447#exit_on_failure=true;retry_period_max_ms=-1"),
            conf(true, 1000, -1, 2.0));
  EXPECT_EQ(warnings(), 0u);
  // A refused value does not keep the others of the same endpoint from applying.
  EXPECT_EQ(policy(WhatAmI::Peer, false, "tcp/127.0.0.1:7447#retry_period_init_ms=1.5;retry_period_max_ms=300"),
            conf(false, 1000, 300, 2.0));
  EXPECT_EQ(warnings(), 1u);
}

TEST_F(RetryFixture, OverrideGrammarsAcceptExactlyTheirForms) {
  struct Case {
    const char* config;  // the endpoint's "#" part
    ConnectionRetryConf expected;
    const char* refused = nullptr;  // the placeholder of the warning, when refused
  };
  const ConnectionRetryConf base = conf(false, 1000, 4000, 2.0);
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"exit_on_failure=false", base},
      {"exit_on_failure=TRUE", base, "TRUE"},
      {"exit_on_failure=1", base, "1"},
      {"exit_on_failure", base, ""},
      {"retry_period_init_ms=+500", conf(false, 500, 4000, 2.0)},
      {"retry_period_init_ms=-1", conf(false, -1, 4000, 2.0)},
      {"retry_period_init_ms=-9223372036854775808", conf(false, INT64_MIN, 4000, 2.0)},
      {"retry_period_init_ms=9223372036854775808", base, "9223372036854775808"},
      {"retry_period_init_ms= 5", base, " 5"},
      {"retry_period_init_ms=+", base, "+"},
      {"retry_period_init_ms=0x10", base, "0x10"},
      {"retry_period_init_ms=", base, ""},
      {"retry_period_increase_factor=1e1", conf(false, 1000, 4000, 10.0)},
      {"retry_period_increase_factor=-.5", conf(false, 1000, 4000, -0.5)},
      {"retry_period_increase_factor=5.", conf(false, 1000, 4000, 5.0)},
      {"retry_period_increase_factor=+2E-1", conf(false, 1000, 4000, 0.2)},
      {"retry_period_increase_factor=InFiNiTy", conf(false, 1000, 4000, inf)},
      {"retry_period_increase_factor=-inf", conf(false, 1000, 4000, -inf)},
      {"retry_period_increase_factor=1e400", conf(false, 1000, 4000, inf)},
      {"retry_period_increase_factor=1e-400", conf(false, 1000, 4000, 0.0)},
      {"retry_period_increase_factor=.", base, "."},
      {"retry_period_increase_factor=1e", base, "1e"},
      {"retry_period_increase_factor=0x2", base, "0x2"},
      {"retry_period_increase_factor=nan(1)", base, "nan(1)"},
      {"retry_period_increase_factor=Infinity ", base, "Infinity "},
  };
  for (const Case& c : cases) {
    const qurel::log::CaptureSink local;
    const ConnectionRetryConf got = policy(WhatAmI::Peer, false, std::string("tcp/127.0.0.1:1#") + c.config);
    EXPECT_EQ(got, c.expected) << c.config;
    if (c.refused != nullptr) {
      const std::string text = fmt::format("Failed to read configuration: {} is not a valid value at ", c.refused);
      EXPECT_TRUE(local.contains(text)) << c.config;
    } else {
      EXPECT_TRUE(local.lines().empty()) << c.config;
    }
  }
  const ConnectionRetryConf nan = policy(WhatAmI::Peer, false, "tcp/127.0.0.1:1#retry_period_increase_factor=-NaN");
  EXPECT_TRUE(std::isnan(nan.period_increase_factor));
}

TEST(ConnectionRetryConf, StepsTheWaitAndNeverOverflows) {
  const ConnectionRetryConf c{false, 1000, 4000, 2.5};
  EXPECT_EQ(c.next_period_ms(1000), 2500);
  EXPECT_EQ(c.next_period_ms(1601), 4000);  // 4002.5 reaches the bound
  const ConnectionRetryConf unbounded{false, 3, 0, 1.5};
  EXPECT_EQ(unbounded.next_period_ms(3), 4);  // 4.5 cut toward zero
  EXPECT_EQ(unbounded.next_period_ms(INT64_MAX), INT64_MAX);
  const ConnectionRetryConf nan{false, 3, 0, std::nan("")};
  EXPECT_EQ(nan.next_period_ms(3), 0);
}

}  // namespace
}  // namespace connect_listen_test
