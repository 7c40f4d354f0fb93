#include "record_fixtures.hpp"

#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace record_test {
namespace {

using namespace qurel::config;
using namespace fixture;
// The fixture's, not the configuration's record of the same name.
using fixture::TcpConf;

template <class Rec>
Rec read_ok(std::string_view text) {
  auto r = read_record_text<Rec>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : Rec{};
}

J5Value value_of(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : J5Value{};
}

struct RefusalCase {
  const char* name;
  std::string text;
  std::string message;
  Position at;
};

// Each refusal's exact text, placed as the reader must place it: unknown keys at the key,
// duplicate and missing keys at the enclosing object, wrong kinds at the value, checks
// made after a value was read at the innermost record, list or optional around it.
TEST(RecordRead, RefusalsCarryTheirExactTextAndPosition) {
  const std::string limits_keys =
      "one of `small`, `count`, `offset`, `ratio`, `enabled`, `name`, `mode`, `opt`, `tags`";
  const std::vector<RefusalCase> cases = {
      {"unknown key beside valid ones", "{limits: {count: 1, Count: 2}}", "unknown field `Count`, expected " + limits_keys, {1, 21}},
      {"unknown key on a later line", "{\n  queue: {batching: true,\n    sizes: {}}}", "unknown field `sizes`, expected `size` or `batching`", {3, 5}},
      {"unknown key in the root", "{rules: [{id: 'a', sizes: [1]}], q: 1}", "unknown field `q`, expected one of `limits`, `queue`, `usrpwd`, `tcp`, `rules`, `metadata`, `legacy`, `extra`", {1, 34}},
      {"duplicate even when equal", "{limits: {count: 1, count: 1}}", "duplicate field `count`", {1, 10}},
      {"duplicate before its bad value", "{limits: {opt: null, opt: 'x'}}", "duplicate field `opt`", {1, 10}},
      {"missing required key", "{rules: [{flag: true}]}", "missing field `id`", {1, 10}},
      {"missing second required key", "{rules: [{id: 'a'}]}", "missing field `sizes`", {1, 10}},
      {"null for a boolean", "{limits: {enabled: null}}", "invalid type: unit value, expected a boolean", {1, 20}},
      {"number for a string", "{limits: {name: 5}}", "invalid type: integer `5`, expected a string", {1, 17}},
      {"float for a boolean", "{limits: {enabled: 2.5e3}}", "invalid type: floating point `2500.0`, expected a boolean", {1, 20}},
      {"string for a list", "{limits: {tags: 'a'}}", "invalid type: string \"a\", expected a sequence", {1, 17}},
      {"number for a record", "{limits: 5}", "invalid type: integer `5`, expected struct Limits", {1, 10}},
      {"null for a record", "{limits: null}", "invalid type: unit value, expected struct Limits", {1, 10}},
      {"huge integer taken by kind", "{limits: {enabled: 99999999999999999999}}", "error parsing integer", {1, 20}},
      {"quoted number", "{limits: {count: '5'}}", "error parsing number", {1, 18}},
      {"boolean number", "{limits: {count: true}}", "error parsing number", {1, 18}},
      {"null for a plain number", "{limits: {count: null}}", "error parsing number", {1, 18}},
      {"number beyond double", "{limits: {ratio: 1e400}}", "error parsing number: too large", {1, 18}},
      {"hex beyond 32 bits", "{limits: {count: 0x100000000}}", "error parsing hex", {1, 18}},
      {"unknown variant", "{limits: {mode: 'Lazy'}}", "unknown variant `Lazy`, expected `init` or `lazy`", {1, 17}},
      {"empty object variant", "{limits: {mode: {}}}", "expected a nonempty object", {1, 17}},
      {"number variant", "{limits: {mode: 1}}", "expected a string or an object", {1, 17}},
      {"empty required list", "{rules: [{id: 'a',\n sizes: []}]}", "Given collection was empty", {1, 10}},
      {"empty optional list", "{rules: [{id: 'a', sizes: [1], aliases: []}]}", "Given collection was empty", {1, 41}},
      {"zero where zero is refused", "{rules: [{id: 'a', sizes: [1], pool: 0.5}]}", "invalid value: integer `0`, expected a nonzero usize", {1, 10}},
      {"short array, record without default", "{rules: [['a', null]]}", "invalid length 2, expected struct Rule with 5 elements", {1, 10}},
      {"error inside a list element", "{rules: [{id: 'a', sizes: [1, 'x']}]}", "error parsing number", {1, 31}},
  };
  for (const auto& c : cases) {
    auto r = read_record_text<Conf>(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().position(), c.at) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  auto one_key = read_record_text<Single>("{only: 'a', x: 1}");
  ASSERT_FALSE(one_key.has_value());
  EXPECT_EQ(one_key.error(), ReadError("unknown field `x`, expected `only`", {1, 13}));
  auto single = read_record_text<Single>("[]");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message, "invalid length 0, expected struct Single with 1 element");
  auto empty = read_record_text<Rule>("{}");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "missing field `id`");
}

TEST(RecordRead, EmptyObjectAndEmptyArrayGiveTheDefault) {
  EXPECT_EQ(read_ok<Conf>("{}"), Conf{});
  EXPECT_EQ(read_ok<Conf>("[]"), Conf{});
  EXPECT_EQ(read_ok<Limits>("{}"), Limits{});
  EXPECT_EQ(read_ok<Limits>("[3]").small, 3);
  EXPECT_EQ(read_ok<Limits>("[3]").count, 10u);
}

TEST(RecordRead, ArrayFormFollowsDeclarationOrderAndIgnoresExtraElements) {
  Limits l = read_ok<Limits>("[1, 2, 3, 0.25, false, 'n', 'lazy', null, ['t'], 'extra', {}]");
  Limits want{.small = 1, .count = 2, .offset = 3, .ratio = 0.25, .enabled = false, .name = "n", .mode = Mode::lazy,
              .opt = std::nullopt, .tags = {"t"}};
  EXPECT_EQ(l, want);
  Rule r = read_ok<Rule>("['a', null, [5], null, 2, 'ignored']");
  EXPECT_EQ(r, (Rule{.id = "a", .flag = std::nullopt, .sizes = NonEmptyVector<std::uint64_t>(5), .pool = 2}));
}

TEST(RecordRead, NumbersAreReadAsDoublesThenCutAndClamped) {
  const std::vector<std::pair<std::string, Limits>> cases = {
      {"{count: 2.9}", {.count = 2}},
      {"{count: -5}", {.count = 0}},
      {"{count: 1e12, small: 1e12}", {.small = 65535, .count = 4294967295u}},
      {"{count: NaN, offset: NaN}", {.count = 0, .offset = 0}},
      {"{count: 0x10}", {.count = 16}},
      {"{count: 1e-400}", {.count = 0}},
      {"{count: +7.9, offset: -2.9}", {.count = 7, .offset = -2}},
      {"{offset: 1e30}", {.offset = std::numeric_limits<std::int64_t>::max()}},
      {"{offset: -Infinity}", {.offset = std::numeric_limits<std::int64_t>::min()}},
      {"{ratio: .5e1}", {.ratio = 5.0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_ok<Limits>(text), want) << text;
  EXPECT_TRUE(std::isinf(read_ok<Limits>("{ratio: -Infinity}").ratio));
}

TEST(RecordRead, OptionalsEnumsSkippedKeysAndFreeJson) {
  EXPECT_EQ(read_ok<Limits>("{opt: null}").opt, std::nullopt);
  EXPECT_EQ(read_ok<Limits>("{opt: 3}").opt, 3u);
  for (const char* text : {"{mode: 'lazy'}", "{mode: {lazy: null, x: 1}}", "{mode: {\"lazy\": 5}}"}) {
    EXPECT_EQ(read_ok<Limits>(text).mode, Mode::lazy) << text;
  }
  EXPECT_EQ(read_ok<Lenient>("{zz: {anything: [1, {}]}, b: 2, a: 1, 'A': 'x'}"), (Lenient{.a = 1, .b = 2}));
  EXPECT_EQ(read_ok<Lenient>("{}"), Lenient{});
  auto dup = read_record_text<Lenient>("{a: 1, a: 2}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `a`");
  EXPECT_EQ(read_ok<Conf>("{metadata: {b: [1, NaN], a: 'x', b: 2}}").metadata, nlohmann::json::parse(R"({"a":"x","b":2})"));
  auto big = read_record_text<Conf>("{metadata: {n: 99999999999999999999}}");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), ReadError("error parsing integer", {1, 16}));
}

TEST(RecordRead, ReadHookRunsBeforeTheValueIsRead) {
  qurel::log::CaptureSink capture;
  auto r = read_record_text<Conf>("{legacy: 'not a bool'}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: string \"not a bool\", expected a boolean");
  EXPECT_TRUE(capture.contains("`legacy` is deprecated"));
}

struct PathCase {
  const char* path;
  bool reaches;  // else "unknown key" / NoMatchingKey
};

TEST(RecordPath, SlashesBeforeAKeyAreSkippedAndNothingFollowsALeaf) {
  const std::vector<PathCase> cases = {
      {"limits/count", true}, {"/limits/count", true}, {"//limits//count", true}, {"limits/count/", true},
      {"limits/count//", false}, {"limits/count/x", false}, {"", false}, {"/", false}, {"//", false},
      {"limits/", false},  // a nested record: the trailing slash names it whole, and 42 is no Limits
      {"Limits/count", false}, {"limits/nope", false}, {"tcp/so_sndbuf", false}, {"rules/0", false},
  };
  const J5Value v = value_of("42");
  for (const auto& c : cases) {
    Conf conf;
    auto inserted = insert(conf, c.path, v);
    EXPECT_EQ(inserted.has_value(), c.reaches) << c.path;
    auto looked_up = get_json(conf, c.path);
    if (c.reaches) {
      EXPECT_EQ(conf.limits.count, 42u) << c.path;
      EXPECT_EQ(looked_up, "42") << c.path;
    } else {
      EXPECT_EQ(conf, Conf{}) << c.path;
      if (std::string_view(c.path) != "limits/") {
        EXPECT_EQ(inserted.error(), InsertionError::unknown_key()) << c.path;
        EXPECT_EQ(looked_up, std::unexpected(GetError::no_matching_key())) << c.path;
      }
    }
  }
}

TEST(RecordPath, LookupsWriteCompactJson) {
  Conf conf;
  conf.limits.name = "a\"b";
  conf.tcp = TcpConf{.so_sndbuf = 65536};
  EXPECT_EQ(get_json(conf, "limits/opt"), "null");
  EXPECT_EQ(get_json(conf, "limits/name"), R"("a\"b")");
  EXPECT_EQ(get_json(conf, "limits/mode"), R"("init")");
  EXPECT_EQ(get_json(conf, "limits/ratio"), "0.5");
  EXPECT_EQ(get_json(conf, "queue"), R"({"size":{"control":1,"data":4},"batching":true})");
  EXPECT_EQ(get_json(conf, "queue/"), get_json(conf, "queue"));
  EXPECT_EQ(get_json(conf, "tcp"), R"({"so_sndbuf":65536,"so_rcvbuf":null})");
  EXPECT_EQ(get_json(conf, "extra"), "null");
  EXPECT_EQ(get_json(conf.limits, ""), std::unexpected(GetError::no_matching_key()));
}

TEST(RecordPath, FailedInsertionsLeaveTheOldValue) {
  Conf conf;
  ASSERT_TRUE(insert_json5(conf, "limits/count", "5"));
  const Conf before = conf;
  struct Bad {
    const char* path;
    const char* value;
    InsertionError error;
  };
  const std::vector<Bad> cases = {
      {"limits/count", "'x'", InsertionError::json5_err(ReadError("error parsing number", {1, 1}))},
      {"limits/count", "[1", InsertionError::json5_err(ReadError("expected `,` or `]`, found end of input", {1, 3}))},
      {"limits", "{count: 1, tags: [1]}", InsertionError::json5_err(ReadError("invalid type: integer `1`, expected a string", {1, 19}))},
      {"usrpwd", "{user: 'u'}", InsertionError::str("Predicate rejected value for usrpwd")},
      {"queue/size/control", "20", InsertionError::str("Predicate rejected value for size")},
      {"queue/size", "{data: 0}", InsertionError::str("Predicate rejected value for size")},
      {"queue", "{size: {control: 17}}", InsertionError::str("Predicate rejected value for size")},
      {"tcp/so_sndbuf", "1", InsertionError::unknown_key()},
  };
  for (const auto& c : cases) {
    auto r = insert_json5(conf, c.path, c.value);
    ASSERT_FALSE(r.has_value()) << c.path << " " << c.value;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.value;
    EXPECT_EQ(conf, before) << c.path << " " << c.value;
  }
  EXPECT_EQ(get_json(conf, "limits/count"), "5");
}

TEST(RecordPath, ChecksRunOnlyOnTheirRoads) {
  Conf conf;
  // A narrow check guards its key only when the key is replaced whole.
  EXPECT_TRUE(insert_json5(conf, "usrpwd/user", "'u'"));
  EXPECT_EQ(conf.usrpwd.user, "u");
  EXPECT_TRUE(insert_json5(conf, "usrpwd", "{user: 'u', password: 'p'}"));
  // A deep check accepts what passes on every road.
  EXPECT_TRUE(insert_json5(conf, "queue/size/control", "16"));
  EXPECT_TRUE(insert_json5(conf, "queue", "{size: [2, 3]}"));
  EXPECT_EQ(conf.queue.size, (Sizes{.control = 2, .data = 3}));
  // Reading a whole tree runs no check: that is the tree validation's job.
  EXPECT_EQ(read_ok<Conf>("{queue: {size: {data: 99}}, usrpwd: {user: 'u'}}").queue.size.data, 99u);
}

TEST(RecordPath, ReplacingANestedRecordWholeResetsItsAbsentKeys) {
  Conf conf;
  ASSERT_TRUE(insert_json5(conf, "limits/small", "9"));
  ASSERT_TRUE(insert_json5(conf, "limits/tags", "['a', 'b']"));
  ASSERT_TRUE(insert_json5(conf, "limits", "{count: 3}"));
  EXPECT_EQ(conf.limits, (Limits{.count = 3}));
  ASSERT_TRUE(insert_json5(conf, "tcp", "{so_rcvbuf: 1}"));
  EXPECT_EQ(conf.tcp, (TcpConf{.so_rcvbuf = 1}));
  ASSERT_TRUE(insert_json5(conf, "tcp", "null"));
  EXPECT_EQ(conf.tcp, std::nullopt);
  ASSERT_TRUE(insert_json5(conf, "rules", "[{id: 'r', sizes: [1, 2]}]"));
  EXPECT_EQ(get_json(conf, "rules"), R"([{"id":"r","flag":null,"sizes":[1,2],"aliases":null,"pool":1}])");
}

TEST(PathErrors, DisplayAsTheirDebugFormOrKind) {
  EXPECT_EQ(InsertionError::unknown_key().to_string(), R"(Str("unknown key"))");
  EXPECT_EQ(InsertionError::string("plugin `a\"b`").to_string(), R"(String("plugin `a\"b`"))");
  EXPECT_EQ(InsertionError::json_err("bad").to_string(), R"(JsonErr("bad"))");
  EXPECT_EQ(InsertionError::sync_insert_not_available().to_string(), "SyncInsertNotAvailable");
  EXPECT_EQ(InsertionError::json5_err(ReadError("error parsing number", {2, 7})).to_string(),
            R"(Json5Err(ReadError { message: "error parsing number", line: 2, col: 7 }))");
  EXPECT_EQ(fmt::format("{}", GetError::no_matching_key()), "NoMatchingKey");
  EXPECT_EQ(fmt::format("{}", GetError::type_miss_match()), "TypeMissMatch");
  EXPECT_EQ(fmt::format("{}", GetError::other("writer failed")), "writer failed");
  PathInsertError as_alias = InsertionError::unknown_key();
  EXPECT_EQ(fmt::format("{}", as_alias), R"(Str("unknown key"))");
}

TEST(RecordWrite, TextFollowsDeclarationOrderAndTheTreeSortsKeys) {
  EXPECT_EQ(write_text(TcpConf{.so_sndbuf = 65536}), R"({"so_sndbuf":65536,"so_rcvbuf":null})");
  Limits l{.ratio = 1e30, .name = "é\n\x01", .opt = 4, .tags = {"b", "a"}};
  EXPECT_EQ(write_text(l),
            R"({"small":7,"count":10,"offset":-1,"ratio":1e+30,"enabled":true,"name":"é\n\u0001","mode":"init","opt":4,"tags":["b","a"]})");
  EXPECT_EQ(dump_json(to_value(l)),
            R"({"count":10,"enabled":true,"mode":"init","name":"é\n\u0001","offset":-1,"opt":4,"ratio":1e+30,"small":7,"tags":["b","a"]})");
  Limits inf{.ratio = std::numeric_limits<double>::infinity()};
  EXPECT_EQ(get_json(Conf{.limits = inf}, "limits/ratio"), "null");
  EXPECT_TRUE(to_value(inf)["ratio"].is_null());
}

TEST(RecordWrite, NeverWrittenAndUnsetSkippedKeysAreLeftOut) {
  Conf conf;
  conf.legacy = true;
  EXPECT_EQ(to_value(conf).count("legacy"), 0u);
  EXPECT_EQ(to_value(conf).count("extra"), 0u);
  EXPECT_EQ(write_text(conf).find("legacy"), std::string::npos);
  EXPECT_EQ(write_text(conf).find("extra"), std::string::npos);
  conf.extra = 2;
  EXPECT_NE(write_text(conf).find(R"("extra":2)"), std::string::npos);
  EXPECT_EQ(to_value(conf)["extra"], 2);
}

TEST(RecordWrite, WrittenTextReadsBackAsAnEqualRecord) {
  Conf conf;
  conf.limits = Limits{.small = 1, .count = 2, .offset = -3, .ratio = 0.1 + 0.2, .enabled = false,
                       .name = "q\"uo\\te\t\u00e9", .mode = Mode::lazy, .opt = 0, .tags = {"", "x"}};
  conf.queue.size.data = 16;
  conf.usrpwd = UsrPwd{.user = "u", .password = "p"};
  conf.tcp = TcpConf{.so_rcvbuf = 1};
  conf.rules = {Rule{.id = "r", .flag = true, .sizes = NonEmptyVector<std::uint64_t>(3),
                     .aliases = NonEmptyVector<std::string>("al"), .pool = 9}};
  conf.metadata = nlohmann::json::parse(R"({"k":[1,2.5,"s",null,{"x":true}]})");
  conf.extra = 5;
  EXPECT_EQ(read_ok<Conf>(write_text(conf)), conf);
  EXPECT_EQ(read_ok<Conf>(dump_json(to_value(conf))), conf);
}

TEST(RecordDebug, PrintsNameAndKeysInDeclarationOrder) {
  EXPECT_EQ(debug_string(TcpConf{.so_rcvbuf = 65536}), "TcpConf { so_sndbuf: None, so_rcvbuf: Some(65536) }");
  Limits l{.ratio = 2500, .name = "a\"b\n", .mode = Mode::lazy, .tags = {"x", "y"}};
  EXPECT_EQ(debug_string(l),
            "Limits { small: 7, count: 10, offset: -1, ratio: 2500.0, enabled: true, name: \"a\\\"b\\n\", mode: Lazy, "
            "opt: None, tags: [\"x\", \"y\"] }");
  Conf conf;
  conf.tcp = TcpConf{};
  conf.rules = {Rule{.id = "r", .sizes = NonEmptyVector<std::uint64_t>(1)}};
  std::string text = debug_string(conf);
  EXPECT_NE(text.find("queue: Queue { size: Sizes { control: 1, data: 4 }, batching: true }"), std::string::npos) << text;
  EXPECT_NE(text.find("tcp: Some(TcpConf { so_sndbuf: None, so_rcvbuf: None })"), std::string::npos) << text;
  EXPECT_NE(text.find("rules: [Rule { id: \"r\", flag: None, sizes: [1], aliases: None, pool: 1 }]"), std::string::npos)
      << text;
  EXPECT_NE(text.find("legacy: None"), std::string::npos) << text;
}

}  // namespace
}  // namespace record_test
