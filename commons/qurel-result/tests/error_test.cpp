#include <qurel/result/assert.hpp>
#include <qurel/result/codec_errors.hpp>
#include <qurel/result/error.hpp>
#include <qurel/result/result.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using qurel::QError;
using qurel::QResult;

constexpr const char* kThisFile = "commons/qurel-result/tests/error_test.cpp";

struct InvalidReliability {
  int value;
};

}  // namespace

template <>
struct fmt::formatter<InvalidReliability> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const InvalidReliability& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "invalid reliability {}", r.value);
  }
};

namespace {

TEST(QError, RecordsTheCallersRepositoryRelativeLocation) {
  const auto line = __LINE__ + 1;
  QError error("link closed");
  EXPECT_EQ(error.file(), kThisFile);
  EXPECT_EQ(error.line(), line);
  EXPECT_EQ(error.message(), "link closed");
}

TEST(QError, DisplaysMessageAndLocationWithoutCause) {
  QError error("link closed");
  EXPECT_EQ(error.to_string(), fmt::format("link closed at {}:{}.", kThisFile, error.line()));
  EXPECT_EQ(fmt::format("{}", error), error.to_string());
}

TEST(QError, DisplaysEveryCauseOfAChain) {
  QError root("connection refused");
  QError middle = QError("open failed").with_cause(root);
  QError top = QERR("transport to {} failed", "tcp/127.0.0.1:7447").with_cause(middle);
  EXPECT_EQ(top.message(), "transport to tcp/127.0.0.1:7447 failed");
  EXPECT_EQ(top.to_string(), fmt::format("transport to tcp/127.0.0.1:7447 failed at {0}:{1}. - Caused by open failed "
                                         "at {0}:{2}. - Caused by connection refused at {0}:{3}.",
                                         kThisFile, top.line(), middle.line(), root.line()));
  ASSERT_NE(top.cause(), nullptr);
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(root.cause(), nullptr);
}

TEST(QError, KeepsItsNegativeCode) {
  EXPECT_EQ(QError("plain").code(), std::nullopt);
  EXPECT_EQ(QError("coded").with_code(-3).code(), std::optional<std::int8_t>(-3));
}

TEST(QError, FromASystemErrorCarriesTheSystemTextAlone) {
  QError error = QError::from_errno(ECONNREFUSED);
  EXPECT_EQ(error.message(), std::error_code(ECONNREFUSED, std::system_category()).message());
  EXPECT_EQ(error.file(), kThisFile);
  EXPECT_EQ(qurel::sys_error("bind 127.0.0.1:9000", std::error_code(EADDRINUSE, std::system_category())).message(),
            "bind 127.0.0.1:9000: Address already in use");
}

TEST(QError, CarriesATypedKindTestableByType) {
  QError error = QError::of(InvalidReliability{7});
  EXPECT_TRUE(error.is<InvalidReliability>());
  EXPECT_FALSE(error.is<qurel::DidntRead>());
  EXPECT_EQ(error.get<InvalidReliability>()->value, 7);
  EXPECT_EQ(error.message(), "invalid reliability 7");

  QError plain("untyped");
  EXPECT_FALSE(plain.is<InvalidReliability>());
  EXPECT_EQ(plain.get<InvalidReliability>(), nullptr);

  QError read = QError::of(qurel::DidntRead{});
  EXPECT_EQ(read.message(), "DidntRead");
  EXPECT_EQ(fmt::format("{}", qurel::DidntWrite{}), "DidntWrite");
  // The kind survives copies and chaining.
  QError wrapped = QError("outer").with_cause(error);
  EXPECT_TRUE(wrapped.cause()->is<InvalidReliability>());
}

QResult<int> parse_positive(int v) {
  if (v <= 0) {
    return std::unexpected(QERR("{} is not positive", v));
  }
  return v;
}

QResult<int> doubled(int v) {
  int checked = QTRY(parse_positive(v));
  return checked * 2;
}

QResult<void> check_both(int a, int b) {
  QTRY(parse_positive(a));
  QTRY(parse_positive(b));
  return {};
}

TEST(QTry, UnwrapsValuesAndPropagatesTheFirstError) {
  EXPECT_EQ(doubled(4), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "-1 is not positive");

  EXPECT_TRUE(check_both(1, 2).has_value());
  auto second = check_both(1, 0);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "0 is not positive");
}

TEST(QTry, CopiesFromAnLvalueResultInsteadOfMovingOutOfIt) {
  QResult<std::string> kept = std::string("kept");
  auto reuse = [&]() -> QResult<std::size_t> {
    std::string copy = QTRY(kept);
    return copy.size();
  };
  EXPECT_EQ(reuse(), 4u);
  EXPECT_EQ(kept.value(), "kept");
}

TEST(QurelAssertDeathTest, LogsTheInvariantAndAborts) {
  std::size_t size = 5;
  std::size_t capacity = 4;
  EXPECT_DEATH(QUREL_ASSERT(size <= capacity, "queue never exceeds capacity"),
               "invariant broken: queue never exceeds capacity");
}

TEST(QurelAssertDeathTest, RejectsANonNegativeErrorCode) {
  EXPECT_DEATH((void)QError("x").with_code(2), "QError codes are negative");
}

}  // namespace
