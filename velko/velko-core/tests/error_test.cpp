#include <velko/core/boxed_error.hpp>
#include <velko/core/error.hpp>

#include <qurel/result/result.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace error_test {
namespace {

using velko::core::BoxedError;
using velko::core::Error;
using velko::core::Result;

TEST(Error, DisplayAndDebugFormsOfEveryVariant) {
  struct Row {
    Error error;
    std::string display;
    std::string debug;
  };
  const std::vector<Row> rows = {
      {Error::auth("x"), "auth: x", "Auth(\"x\")"},
      {Error::auth(""), "auth: ", "Auth(\"\")"},
      {Error::http("error sending request"), "http: error sending request",
       "Http(HttpError { text: \"error sending request\", cause: None })"},
      {Error::http("", "bad"), "http: ", "Http(HttpError { text: \"\", cause: Some(\"bad\") })"},
      {Error::json("invalid UTF-8"), "json: invalid UTF-8", "Json(JsonError(\"invalid UTF-8\"))"},
      {Error::qurel("closed \"now\""), "qurel: closed \"now\"", "Qurel(\"closed \\\"now\\\"\")"},
      {Error::qurel(""), "qurel: ", "Qurel(\"\")"},
      {Error::config("bad endpoint"), "invalid config: bad endpoint", "Config(\"bad endpoint\")"},
      {Error::invalid("e2e_key\n"), "invalid argument: e2e_key\n", "Invalid(\"e2e_key\\n\")"},
      {Error::timeout(), "timeout", "Timeout"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.display);
    EXPECT_EQ(fmt::format("{}", row.error), row.display);
    EXPECT_EQ(fmt::format("{:?}", row.error), row.debug);
    EXPECT_EQ(BoxedError(row.error).to_string(), row.display);
    EXPECT_EQ(fmt::format("{}", BoxedError(row.error)), row.display);
  }
}

TEST(Error, OnlyHttpAndJsonReportTheWrappedErrorAsTheirCause) {
  const Error decode = Error::http("error decoding response body: missing field `token` at line 1 column 1",
                                   "missing field `token` at line 1 column 1");
  EXPECT_EQ(decode.cause(), decode.get<Error::Http>()->error.text);
  EXPECT_EQ(decode.get<Error::Http>()->error.cause, "missing field `token` at line 1 column 1");
  EXPECT_EQ(Error::json("invalid UTF-8").cause(), "invalid UTF-8");
  for (const Error& none : {Error::auth("a"), Error::qurel("q"), Error::config("c"), Error::invalid("i"),
                            Error::timeout()}) {
    EXPECT_EQ(none.cause(), std::nullopt) << none;
    EXPECT_EQ(BoxedError(none).cause(), std::nullopt);
  }
  EXPECT_EQ(BoxedError(decode).cause(), decode.cause());
}

Result<int> propagate(qurel::QResult<int> stack) { return QTRY(std::move(stack)) + 1; }

TEST(Error, AStackErrorKeepsItsDisplayWordForWordBehindTheQurelPrefix) {
  const qurel::QError stack = qurel::QError("Unable to find subscriber").with_cause(qurel::QError("link closed"));
  const Error converted = stack;
  ASSERT_TRUE(converted.is<Error::Qurel>());
  EXPECT_EQ(converted.to_string(), "qurel: " + stack.to_string());
  EXPECT_NE(stack.to_string().find(" at "), std::string::npos);  // the source location stays too
  // QTRY carries stack failures out of functions that return the core's Result.
  const Result<int> failed = propagate(std::unexpected(stack));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "qurel: " + stack.to_string());
  EXPECT_EQ(propagate(1), 2);
}

}  // namespace
}  // namespace error_test
