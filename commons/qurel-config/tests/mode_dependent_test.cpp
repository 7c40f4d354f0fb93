#include <qurel/config/mode_dependent.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace mode_dependent_test {
namespace {

using namespace qurel::config;
using qurel::protocol::WhatAmI;

J5Value j5(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : J5Value{};
}

// Reads `input` with `read` and gives either "ok: <debug print>" or "err: <message>".
template <class Read>
std::string outcome(Read read, std::string_view input) {
  auto v = read(j5(input));
  if (!v) return "err: " + v.error().message;
  return "ok: " + debug_string(*v);
}

using Reader = std::function<std::string(std::string_view)>;
const Reader kBool = [](std::string_view t) { return outcome(read_mode_dependent_bool, t); };
const Reader kI64 = [](std::string_view t) { return outcome(read_mode_dependent_i64, t); };
const Reader kF64 = [](std::string_view t) { return outcome(read_mode_dependent_f64, t); };
const Reader kSet = [](std::string_view t) { return outcome(read_mode_dependent_matcher, t); };
const Reader kEnds = [](std::string_view t) { return outcome(read_mode_dependent_endpoints, t); };
const Reader kStrat = [](std::string_view t) { return outcome(read_mode_dependent_strategy, t); };

struct Case {
  const char* name;
  const Reader* read;
  const char* input;
  std::string expected;  // exact outcome, or a prefix when `prefix` is set
  bool prefix = false;
};

const std::string kNone = "ModeValues { router: None, peer: None, client: None }";
const std::string kModesList = "expected one of `router`, `peer`, `client`";

TEST(ModeDependentValue, ReadsPlainAndPerModeFormsWithExactRefusals) {
  const Case cases[] = {
      {.name = "plain bool", .read = &kBool, .input = "true", .expected = "ok: Unique(true)"},
      {.name = "peer only", .read = &kBool, .input = "{peer: false}",
       .expected = "ok: Dependent(ModeValues { router: None, peer: Some(false), client: None })"},
      {.name = "null entry", .read = &kBool, .input = "{router: null}", .expected = "ok: Dependent(" + kNone + ")"},
      {.name = "empty object", .read = &kBool, .input = "{}", .expected = "ok: Dependent(" + kNone + ")"},
      {.name = "duplicate after null", .read = &kBool, .input = "{router: null, router: true}",
       .expected = "err: duplicate field `router`"},
      {.name = "capital key", .read = &kBool, .input = "{Router: true}",
       .expected = "err: unknown field `Router`, " + kModesList},
      {.name = "extra letter", .read = &kBool, .input = "{peers: true}",
       .expected = "err: unknown field `peers`, " + kModesList},
      {.name = "bool null", .read = &kBool, .input = "null",
       .expected = "err: invalid type: unit value, expected bool or mode dependent bool"},
      {.name = "bool entry number", .read = &kBool, .input = "{peer: 1}",
       .expected = "err: invalid type: integer `1`, expected a boolean"},
      {.name = "entries stored by mode", .read = &kI64, .input = "{client: 3, router: 1}",
       .expected = "ok: Dependent(ModeValues { router: Some(1), peer: None, client: Some(3) })"},
      {.name = "i64 fraction", .read = &kI64, .input = "1.5",
       .expected = "err: invalid type: floating point `1.5`, expected i64 or mode dependent i64"},
      {.name = "i64 exponent", .read = &kI64, .input = "1e3",
       .expected = "err: invalid type: floating point `1000.0`, expected i64 or mode dependent i64"},
      {.name = "i64 hex", .read = &kI64, .input = "0x10", .expected = "ok: Unique(16)"},
      {.name = "i64 negative", .read = &kI64, .input = "-7", .expected = "ok: Unique(-7)"},
      {.name = "i64 beyond 64 bits", .read = &kI64, .input = "9223372036854775808",
       .expected = "err: error parsing integer"},
      {.name = "i64 string", .read = &kI64, .input = "'5'",
       .expected = "err: invalid type: string \"5\", expected i64 or mode dependent i64"},
      {.name = "i64 entry cut", .read = &kI64, .input = "{router: 1.5}",
       .expected = "ok: Dependent(ModeValues { router: Some(1), peer: None, client: None })"},
      {.name = "i64 entry clamped", .read = &kI64, .input = "{router: 1e30}",
       .expected = "ok: Dependent(ModeValues { router: Some(9223372036854775807), peer: None, client: None })"},
      {.name = "i64 entry string", .read = &kI64, .input = "{router: '5'}", .expected = "err: error parsing number"},
      {.name = "i64 entry object", .read = &kI64, .input = "{router: {peer: 1}}",
       .expected = "err: error parsing number"},
      {.name = "f64 from integer", .read = &kF64, .input = "2", .expected = "ok: Unique(2.0)"},
      {.name = "f64 bool", .read = &kF64, .input = "true",
       .expected = "err: invalid type: boolean `true`, expected f64 or mode dependent f64"},
      {.name = "set", .read = &kSet, .input = "['peer', 'router', 'peer']", .expected = "ok: Unique(router|peer)"},
      {.name = "set from one name", .read = &kSet, .input = "'peer'",
       .expected = "err: invalid type: string \"peer\", expected WhatAmIMatcher or mode dependent WhatAmIMatcher"},
      {.name = "set bad name", .read = &kSet, .input = "['x']", .expected = "err: invalid value: string \"x\", expected ",
       .prefix = true},
      {.name = "set entry not a list", .read = &kSet, .input = "{client: 'peer'}",
       .expected = "err: invalid type: string \"peer\", expected ", .prefix = true},
      {.name = "one endpoint", .read = &kEnds, .input = "['tcp/127.0.0.1:7447']",
       .expected = "ok: Unique([tcp/127.0.0.1:7447])"},
      {.name = "no endpoints", .read = &kEnds, .input = "[]", .expected = "ok: Unique([])"},
      {.name = "endpoint not in a list", .read = &kEnds, .input = "'tcp/127.0.0.1:7447'",
       .expected = "err: invalid type: string \"tcp/127.0.0.1:7447\", expected list of endpoints or mode dependent "
                   "list of endpoints"},
      {.name = "endpoints null", .read = &kEnds, .input = "null",
       .expected = "err: invalid type: unit value, expected list of endpoints or mode dependent list of endpoints"},
      {.name = "bad endpoint stops the list", .read = &kEnds, .input = "['tcp/a:1', 'nonsense', 'x']",
       .expected = "err: Endpoints must be of the form <protocol>/<address>[?<metadata>][#<config>]"},
      {.name = "strategy name", .read = &kStrat, .input = "'greater-qid'", .expected = "ok: Unique(Unique(GreaterQid))"},
      {.name = "strategy bad name", .read = &kStrat, .input = "'Always'",
       .expected = "err: unknown variant `Always`, expected `always` or `greater-qid`"},
      {.name = "strategy number", .read = &kStrat, .input = "5",
       .expected = "err: invalid type: integer `5`, expected AutoConnectStrategy or mode dependent AutoConnectStrategy"},
      {.name = "per target", .read = &kStrat, .input = "{to_peer: 'always'}",
       .expected = "ok: Unique(Dependent(TargetValues { values: ModeValues { router: None, peer: Some(Always), "
                   "client: None } }))"},
      {.name = "per mode", .read = &kStrat, .input = "{router: 'always'}",
       .expected = "ok: Dependent(ModeValues { router: Some(Unique(Always)), peer: None, client: None })"},
      {.name = "per mode per target", .read = &kStrat, .input = "{router: {to_router: 'greater-qid'}}",
       .expected = "ok: Dependent(ModeValues { router: Some(Dependent(TargetValues { values: ModeValues { router: "
                   "Some(GreaterQid), peer: None, client: None } })), peer: None, client: None })"},
      {.name = "per mode failure falls back silently", .read = &kStrat, .input = "{router: 5}",
       .expected = "ok: Unique(Dependent(TargetValues { values: " + kNone + " }))"},
      {.name = "unknown key without prefix skipped", .read = &kStrat, .input = "{router: 'always', other: 1}",
       .expected = "ok: Unique(Dependent(TargetValues { values: " + kNone + " }))"},
      {.name = "last duplicate wins", .read = &kStrat, .input = "{router: 'always', router: 'greater-qid'}",
       .expected = "ok: Dependent(ModeValues { router: Some(Unique(GreaterQid)), peer: None, client: None })"},
      {.name = "bad target names the rest", .read = &kStrat, .input = "{to_routers: 'always'}",
       .expected = "err: unknown field `routers`, " + kModesList},
      {.name = "empty target rest", .read = &kStrat, .input = "{to_: 'always'}",
       .expected = "err: unknown field ``, " + kModesList},
      {.name = "target number", .read = &kStrat, .input = "{to_router: 1}",
       .expected = "err: invalid type: integer `1`, expected string or map"},
      {.name = "target unit object", .read = &kStrat, .input = "{to_router: {always: null}}",
       .expected = "ok: Unique(Dependent(TargetValues { values: ModeValues { router: Some(Always), peer: None, "
                   "client: None } }))"},
      {.name = "target object value not null", .read = &kStrat, .input = "{to_router: {always: 1}}",
       .expected = "err: invalid type: integer `1`, expected unit"},
      {.name = "target object of two keys", .read = &kStrat, .input = "{to_router: {always: null, x: null}}",
       .expected = "err: invalid value: map, expected map with a single key"},
      {.name = "target empty object", .read = &kStrat, .input = "{to_router: {}}",
       .expected = "err: invalid value: map, expected map with a single key"},
      {.name = "router entry lost to a target key", .read = &kStrat, .input = "{router: 'always', to_peer: 'always'}",
       .expected = "ok: Unique(Dependent(TargetValues { values: ModeValues { router: None, peer: Some(Always), "
                   "client: None } }))"},
      {.name = "empty object is per mode", .read = &kStrat, .input = "{}", .expected = "ok: Dependent(" + kNone + ")"},
  };
  for (const Case& c : cases) {
    const std::string got = (*c.read)(c.input);
    if (c.prefix) {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(ModeDependentValue, PlacesErrorsAtTheOffendingValueAndStrategyErrorsAtTheObject) {
  auto bad_entry = read_mode_dependent_bool(j5("{\n  peer: 1}"));
  ASSERT_FALSE(bad_entry);
  EXPECT_EQ(bad_entry.error().position(), (Position{2, 9}));
  auto bad_key = read_mode_dependent_bool(j5("{\n  peers: true}"));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().position(), (Position{2, 3}));
  auto bad_target = read_mode_dependent_strategy(j5("\n  {to_x:\n 'always'}"));
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(bad_target.error().position(), (Position{2, 3}));
}

TEST(ModeDependentValue, LooksUpEachModeWithoutFallback) {
  auto only_peer = *read_mode_dependent_bool(j5("{peer: false}"));
  EXPECT_EQ(for_mode(only_peer, WhatAmI::Peer), false);
  EXPECT_EQ(for_mode(only_peer, WhatAmI::Router), std::nullopt);
  EXPECT_EQ(for_mode(only_peer, WhatAmI::Client), std::nullopt);

  auto unique = *read_mode_dependent_i64(j5("5"));
  for (WhatAmI w : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) EXPECT_EQ(for_mode(unique, w), 5);

  auto per_mode = *read_mode_dependent_i64(j5("{router: 1, peer: 2, client: 3}"));
  EXPECT_EQ(for_mode(per_mode, WhatAmI::Router), 1);
  EXPECT_EQ(for_mode(per_mode, WhatAmI::Peer), 2);
  EXPECT_EQ(for_mode(per_mode, WhatAmI::Client), 3);

  EXPECT_EQ(for_mode(std::optional<ModeDependentValue<bool>>(), WhatAmI::Peer), std::nullopt);

  auto strat = *read_mode_dependent_strategy(j5("{client: {to_router: 'greater-qid'}}"));
  auto client = for_mode(strat, WhatAmI::Client);
  ASSERT_TRUE(client);
  EXPECT_EQ(for_target(*client, WhatAmI::Router), AutoConnectStrategy::GreaterQid);
  EXPECT_EQ(for_target(*client, WhatAmI::Peer), std::nullopt);
  EXPECT_EQ(for_mode(strat, WhatAmI::Peer), std::nullopt);
  auto one = *read_mode_dependent_strategy(j5("'always'"));
  EXPECT_EQ(for_target(*for_mode(one, WhatAmI::Router), WhatAmI::Client), AutoConnectStrategy::Always);
}

TEST(ModeDependentValue, WritesOnlySetEntriesInModeOrder) {
  EXPECT_EQ(to_ordered_json(*read_mode_dependent_bool(j5("{client: false, router: true}"))).dump(),
            R"({"router":true,"client":false})");
  EXPECT_EQ(to_ordered_json(*read_mode_dependent_strategy(j5("{to_peer: 'always'}"))).dump(), R"({"to_peer":"always"})");
  EXPECT_EQ(to_ordered_json(*read_mode_dependent_i64(j5("{}"))).dump(), "{}");
  EXPECT_EQ(to_ordered_json(*read_mode_dependent_matcher(j5("['client', 'router']"))).dump(), R"(["router","client"])");
  // The value tree sorts keys by name.
  EXPECT_EQ(to_json_value(*read_mode_dependent_bool(j5("{router: true, client: false}"))).dump(),
            R"({"client":false,"router":true})");
}

// Reads, writes, reads again: the second read must equal the first.
template <class Read>
void expect_round_trip(Read read, std::string_view text) {
  auto first = read(j5(text));
  ASSERT_TRUE(first) << text;
  const std::string written = to_ordered_json(*first).dump();
  auto second = read(j5(written));
  ASSERT_TRUE(second) << written;
  EXPECT_EQ(*second, *first) << text << " -> " << written;
}

TEST(ModeDependentValue, RoundTripsExceptNonFiniteFloatsAndEmptyTargetSets) {
  expect_round_trip(read_mode_dependent_bool, "{router: true, client: false}");
  expect_round_trip(read_mode_dependent_i64, "-9223372036854775808");
  expect_round_trip(read_mode_dependent_f64, "{peer: 0.1, client: 1e300}");
  expect_round_trip(read_mode_dependent_matcher, "{router: ['peer', 'client'], client: []}");
  expect_round_trip(read_mode_dependent_endpoints, "{router: ['tcp/[::]:7447', 'tcp/[::]:7447'], peer: []}");
  expect_round_trip(read_mode_dependent_strategy, "{router: 'always', peer: {to_client: 'greater-qid'}}");
  expect_round_trip(read_mode_dependent_strategy, "{to_router: 'always', to_client: 'greater-qid'}");

  // A non-finite entry is written as null and comes back unset.
  auto nan = *read_mode_dependent_f64(j5("{router: NaN}"));
  EXPECT_EQ(to_ordered_json(nan).dump(), R"({"router":null})");
  auto back = *read_mode_dependent_f64(j5(to_ordered_json(nan).dump()));
  EXPECT_EQ(for_mode(back, WhatAmI::Router), std::nullopt);

  // Unique of "no target set" is written as {} and comes back as "no mode set".
  auto no_target = *read_mode_dependent_strategy(j5("{x: 1}"));
  ASSERT_TRUE(for_mode(no_target, WhatAmI::Peer));
  auto reread = *read_mode_dependent_strategy(j5(to_ordered_json(no_target).dump()));
  EXPECT_EQ(for_mode(reread, WhatAmI::Peer), std::nullopt);
}

}  // namespace
}  // namespace mode_dependent_test
