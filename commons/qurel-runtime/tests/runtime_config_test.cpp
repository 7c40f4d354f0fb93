#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime_config.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using qurel::runtime::parse_runtime_config;
using qurel::runtime::PoolConfig;
using qurel::runtime::QRuntime;
using qurel::runtime::RuntimeConfig;

TEST(RuntimeConfig, ReadsTheObjectNotationOverTheDefaults) {
  struct Case {
    const char* name;
    const char* text;
    QRuntime pool;
    PoolConfig expect;
  };
  const Case cases[] = {
      {.name = "parentheses, bare keys", .text = "(net: (threads: 3), app: (blocking_threads: 7))",
       .pool = QRuntime::Net, .expect = {.threads = 3, .blocking_threads = 50}},
      {.name = "other pool keeps its default workers", .text = "(net: (threads: 3), app: (blocking_threads: 7))",
       .pool = QRuntime::App, .expect = {.threads = 2, .blocking_threads = 7}},
      {.name = "braces, quoted keys", .text = R"({"rx": {"threads": 4, "blocking_threads": 9}})",
       .pool = QRuntime::Rx, .expect = {.threads = 4, .blocking_threads = 9}},
      {.name = "trailing commas and spaces", .text = " ( tx : ( threads : 5 , ) , ) ",
       .pool = QRuntime::Tx, .expect = {.threads = 5, .blocking_threads = 50}},
      {.name = "empty object", .text = "()", .pool = QRuntime::Acc, .expect = {.threads = 2, .blocking_threads = 50}},
  };
  for (const auto& c : cases) {
    auto config = parse_runtime_config(c.text);
    ASSERT_TRUE(config) << c.name << ": " << config.error();
    EXPECT_EQ((*config)[c.pool], c.expect) << c.name;
  }
}

TEST(RuntimeConfig, RefusesBadValuesWithTheirPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {.text = "(web: (threads: 2))", .error = "unknown pool `web` at offset 1"},
      {.text = "(net: (workers: 2))", .error = "unknown field `workers` at offset 7"},
      {.text = "(net: (threads: 0))", .error = "count `0` at offset 16 is outside 1..1024"},
      {.text = "(net: (threads: 99999999999999999999999))", .error = "is outside 1..1024"},
      {.text = "(net: (threads: -1))", .error = "expected a count at offset 16, found `-`"},
      {.text = "(net: (threads: 2})", .error = "expected `,` or `)` at offset 17, found `}`"},
      {.text = "(net: (threads: 2), net: (threads: 3))", .error = "pool `net` given twice at offset 20"},
      {.text = "(net: (threads: 2)) x", .error = "unexpected `x` at offset 20 after the value"},
      {.text = "(net (threads: 2))", .error = "expected `:` at offset 5"},
      {.text = "(\"net: (threads: 2))", .error = "unterminated key at offset 1"},
      {.text = "", .error = "expected `(` or `{` at the end"},
      {.text = "(net: (threads: 2)", .error = "expected `,` or `)` at the end"},
  };
  for (const auto& c : cases) {
    auto config = parse_runtime_config(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_NE(config.error().message().find(c.error), std::string::npos)
        << c.text << " gave: " << config.error().message();
  }
}

TEST(RuntimeConfig, InvalidValueIsLoggedAndGivesTheDefaults) {
  qurel::log::CaptureSink sink;
  EXPECT_EQ(qurel::runtime::runtime_config_from("(net: (threads: 0))"), RuntimeConfig::defaults());
  EXPECT_TRUE(sink.contains("Invalid QUREL_RUNTIME `(net: (threads: 0))`: count `0` at offset 16 is outside 1..1024"));
  EXPECT_EQ(qurel::runtime::runtime_config_from(std::nullopt), RuntimeConfig::defaults());
}

}  // namespace
