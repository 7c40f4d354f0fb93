#include <qurel/log/capture_sink.hpp>
#include <qurel/log/duration.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using qurel::log::CaptureSink;
using qurel::log::Level;

class LogFilter : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("SPDLOG_LEVEL");
    qurel::log::set_filter("");
  }
  static void FromEnv(const char* spec) {
    ::setenv("SPDLOG_LEVEL", spec, 1);
    qurel::log::reload_filter_from_env();
  }
  static bool On(const char* target, Level level) { return qurel::log::enabled(target, level); }
};

TEST_F(LogFilter, UnsetFilterWritesInfoAndAbove) {
  ::unsetenv("SPDLOG_LEVEL");
  qurel::log::reload_filter_from_env();
  EXPECT_TRUE(On("qurel::a", Level::info));
  EXPECT_FALSE(On("qurel::a", Level::debug));
}

TEST_F(LogFilter, GlobalLevelAppliesToEveryTarget) {
  FromEnv("warn");
  EXPECT_TRUE(On("qurel::b", Level::warn));
  EXPECT_FALSE(On("qurel::b", Level::info));
  FromEnv("trace");
  EXPECT_TRUE(On("qurel::b", Level::trace));
}

TEST_F(LogFilter, ParentTargetCoversItsChildrenAndTheMostSpecificWins) {
  FromEnv("info,qurel::net=debug,qurel::net::routing=info,qurel::net::quiet=off");
  EXPECT_TRUE(On("qurel::net", Level::debug));
  EXPECT_TRUE(On("qurel::net::runtime", Level::debug));
  EXPECT_TRUE(On("qurel::net::runtime::orchestrator", Level::debug));
  // An explicit level equal to the global one still shadows the parent's.
  EXPECT_FALSE(On("qurel::net::routing::hat", Level::debug));
  EXPECT_TRUE(On("qurel::net::routing::hat", Level::info));
  EXPECT_FALSE(On("qurel::net::quiet", Level::error));
  // A sibling whose name only starts like the target is not its child.
  EXPECT_FALSE(On("qurel::network", Level::debug));
  EXPECT_FALSE(On("qurel::transport", Level::debug));
}

TEST_F(LogFilter, FilterWithoutGlobalLevelKeepsInfoElsewhere) {
  FromEnv("qurel::links=trace");
  EXPECT_TRUE(On("qurel::links::tcp", Level::trace));
  EXPECT_FALSE(On("qurel::codec", Level::debug));
  EXPECT_TRUE(On("qurel::codec", Level::info));
}

TEST_F(LogFilter, AppliesToLoggersCreatedBeforeTheChange) {
  EXPECT_FALSE(On("qurel::early", Level::debug));
  FromEnv("qurel=debug");
  EXPECT_TRUE(On("qurel::early", Level::debug));
}

TEST_F(LogFilter, CaptureSinkSeesEnabledTargetsOnly) {
  FromEnv("info,qurel::loud=debug,qurel::silent=error");
  CaptureSink capture;
  QLOG(debug, "qurel::loud", "loud {}", 1);
  QLOG(warn, "qurel::silent", "silent {}", 2);
  QLOG(error, "qurel::silent", "silent error {}", 3);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "qurel::loud");
  EXPECT_EQ(lines[0].level, Level::debug);
  EXPECT_EQ(lines[0].text, "loud 1");
  EXPECT_EQ(lines[1].text, "silent error 3");
  EXPECT_FALSE(capture.contains("silent 2"));
}

TEST_F(LogFilter, SpanFieldsPrefixLinesOnlyWhileTheSpanIsOpen) {
  FromEnv("info");
  CaptureSink capture;
  {
    qurel::log::Span sess("sess", {{"qid", "a1b2"}});
    QLOG(info, "qurel::api", "opened");
    {
      qurel::log::Span inner("open", {{"ep", "tcp/127.0.0.1:7447"}, {"try", "2"}});
      QLOG(info, "qurel::api", "connecting");
    }
    QLOG(info, "qurel::api", "still inside");
  }
  QLOG(info, "qurel::api", "after");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "sess{qid=a1b2}: opened");
  EXPECT_EQ(lines[1].text, "sess{qid=a1b2}:open{ep=tcp/127.0.0.1:7447 try=2}: connecting");
  EXPECT_EQ(lines[2].text, "sess{qid=a1b2}: still inside");
  EXPECT_EQ(lines[3].text, "after");
}

TEST_F(LogFilter, APrebuiltSpanPrefixesLinesAndAMovedSpanEndsOnce) {
  FromEnv("info");
  CaptureSink capture;
  const qurel::log::Span::Frame sess = qurel::log::Span::frame("sess", {{"qid", "a1b2"}});
  {
    std::optional<qurel::log::Span> outer;
    {
      qurel::log::Span entered(sess);
      outer.emplace(std::move(entered));
    }  // the moved-from span leaves the span open
    QLOG(info, "qurel::api", "moved");
    {
      qurel::log::Span again(sess);
      QLOG(info, "qurel::api", "nested");
    }
  }
  QLOG(info, "qurel::api", "after");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "sess{qid=a1b2}: moved");
  EXPECT_EQ(lines[1].text, "sess{qid=a1b2}:sess{qid=a1b2}: nested");
  EXPECT_EQ(lines[2].text, "after");
}

TEST_F(LogFilter, DisabledLineIsNotFormatted) {
  FromEnv("error");
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return 1;
  };
  QLOG(debug, "qurel::lazy", "{}", costly());
  EXPECT_EQ(evaluated, 0);
  QLOG(error, "qurel::lazy", "{}", costly());
  EXPECT_EQ(evaluated, 1);
}

}  // namespace

namespace {

TEST(LogDuration, ShowsTheLargestWholeUnitWithItsExactFraction) {
  using namespace std::chrono_literals;
  struct Row {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  const Row rows[] = {{10s, "10s"}, {2500ms, "2.5s"}, {500ms, "500ms"}, {1500ns, "1.5µs"},
                      {100ns, "100ns"}, {0ns, "0ns"}, {1000000001ns, "1.000000001s"}, {-250ms, "-250ms"}};
  for (const Row& row : rows) {
    EXPECT_EQ(qurel::log::duration_text(row.duration), row.text);
    EXPECT_EQ(fmt::format("{}", qurel::log::LogDuration{row.duration}), row.text);
  }
}

}  // namespace
