#include <velko/track_settings/auto_config.hpp>
#include <velko/track_settings/datagram_arq_settings.hpp>
#include <velko/track_settings/video_reliability.hpp>

#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace track_settings_test {
namespace {

using namespace velko::track_settings;
using qurel::log::CaptureSink;

// The texts of the warnings `sanitize` wrote on its target.
std::vector<std::string> warnings(const CaptureSink& sink) {
  std::vector<std::string> texts;
  for (const auto& line : sink.lines()) {
    if (line.target == "velko_network::config" && line.level == qurel::log::Level::warn) texts.push_back(line.text);
  }
  return texts;
}

TEST(AutoConfigSanitize, ClampsInOrderAndWarnsOncePerChange) {
  struct Case {
    const char* name;
    std::function<void(AutoConfig&)> change;
    AutoConfig expected;
    std::vector<std::string> lines;
  };
  const auto with = [](std::function<void(AutoConfig&)> change) {
    AutoConfig settings;
    change(settings);
    return settings;
  };
  const Case cases[] = {
      {.name = "the defaults pass quietly", .change = [](AutoConfig&) {}, .expected = AutoConfig{}, .lines = {}},
      {.name = "a short window is raised to its bound",
       .change = [](AutoConfig& s) { s.window_ms = 100; },
       .expected = with([](AutoConfig& s) { s.window_ms = 500; }),
       .lines = {"[auto-mode robot/front] window_ms=100 outside [500, 60000] — clamped to 500"}},
      {.name = "a zero rtt threshold becomes 1",
       .change = [](AutoConfig& s) { s.rtt_reliable_threshold_ms = 0; },
       .expected = with([](AutoConfig& s) { s.rtt_reliable_threshold_ms = 1; }),
       .lines = {"[auto-mode robot/front] rtt_reliable_threshold_ms=0 outside [1, 1000] — clamped to 1"}},
      {.name = "an inverted dwell asymmetry stays and is warned about",
       .change =
           [](AutoConfig& s) {
             s.dwell_to_reliable_ms = 2000;
             s.dwell_to_datagram_ms = 3000;
           },
       .expected = with(
           [](AutoConfig& s) {
             s.dwell_to_reliable_ms = 2000;
             s.dwell_to_datagram_ms = 3000;
           }),
       .lines = {"[auto-mode robot/front] dwell_to_reliable_ms (2000) < dwell_to_datagram_ms (3000) — inverts the "
                 "protective asymmetry; auto-mode will flap toward Reliable faster than away from it. Verify this is "
                 "intentional."}},
      {.name = "a loss above 1 becomes 1",
       .change = [](AutoConfig& s) { s.loss_reliable_threshold = 1.5F; },
       .expected = with([](AutoConfig& s) { s.loss_reliable_threshold = 1.0F; }),
       .lines = {"[auto-mode robot/front] loss_reliable_threshold=1.5 outside [0.0, 1.0] — clamped to 1"}},
      {.name = "a loss that is not a number gets the default",
       .change = [](AutoConfig& s) { s.loss_reliable_threshold = std::numeric_limits<float>::quiet_NaN(); },
       .expected = AutoConfig{},
       .lines = {"[auto-mode robot/front] loss_reliable_threshold=nan outside [0.0, 1.0] — clamped to 0.01"}},
      {.name = "every field out of bounds, in the fixed order",
       .change =
           [](AutoConfig& s) {
             s.window_ms = 70000;
             s.rtt_reliable_threshold_ms = 5000;
             s.dwell_to_datagram_ms = 10;
             s.dwell_to_reliable_ms = 0;
             s.loss_reliable_threshold = -0.5F;
           },
       .expected = with(
           [](AutoConfig& s) {
             s.window_ms = 60000;
             s.rtt_reliable_threshold_ms = 1000;
             s.dwell_to_datagram_ms = 100;
             s.dwell_to_reliable_ms = 1000;
             s.loss_reliable_threshold = 0.0F;
           }),
       .lines = {"[auto-mode robot/front] window_ms=70000 outside [500, 60000] — clamped to 60000",
                 "[auto-mode robot/front] rtt_reliable_threshold_ms=5000 outside [1, 1000] — clamped to 1000",
                 "[auto-mode robot/front] dwell_to_datagram_ms=10 outside [100, 60000] — clamped to 100",
                 "[auto-mode robot/front] dwell_to_reliable_ms=0 outside [1000, 600000] — clamped to 1000",
                 "[auto-mode robot/front] loss_reliable_threshold=-0.5 outside [0.0, 1.0] — clamped to 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    AutoConfig settings;
    c.change(settings);
    AutoConfig::sanitize(settings, "robot/front");
    EXPECT_EQ(settings, c.expected);
    EXPECT_EQ(warnings(sink), c.lines);
  }
}

TEST(AutoConfigSanitize, ClampsAlsoWhenWarningsAreFilteredOut) {
  CaptureSink sink;
  qurel::log::set_filter("error");
  AutoConfig settings;
  settings.window_ms = 1;
  AutoConfig::sanitize(settings, "robot/front");
  qurel::log::reload_filter_from_env();
  EXPECT_EQ(settings.window_ms, 500U);
  EXPECT_TRUE(warnings(sink).empty());
}

TEST(VideoReliability, FromStrTakesTheExactWords) {
  struct Case {
    const char* word;
    std::optional<VideoReliability> reliability;
  };
  const Case cases[] = {
      {"reliable", VideoReliability::Reliable}, {"legacy", VideoReliability::Reliable},
      {"best_effort", VideoReliability::BestEffort}, {"mixed", VideoReliability::Mixed},
      {"datagram", VideoReliability::Datagram}, {"automatic", VideoReliability::Automatic},
      {"velko", VideoReliability::Automatic},   {"Reliable", std::nullopt},
      {"automatic ", std::nullopt},             {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto reliability = VideoReliability::from_str(c.word);
    if (c.reliability) {
      ASSERT_TRUE(reliability) << reliability.error();
      EXPECT_EQ(*reliability, *c.reliability);
    } else {
      ASSERT_FALSE(reliability);
      EXPECT_EQ(reliability.error(), fmt::format("unknown video protocol '{}' — expected 'velko' (the adaptive Velko "
                                                 "protocol) or 'reliable' / 'legacy' (default)",
                                                 c.word));
    }
  }
}

TEST(VideoReliability, OnlyDatagramAndAutomaticAreChunked) {
  for (auto value : {VideoReliability::Reliable, VideoReliability::BestEffort, VideoReliability::Mixed}) {
    EXPECT_FALSE(VideoReliability(value).is_chunked()) << fmt::format("{}", VideoReliability(value));
  }
  EXPECT_TRUE(VideoReliability(VideoReliability::Datagram).is_chunked());
  EXPECT_TRUE(VideoReliability(VideoReliability::Automatic).is_chunked());
  EXPECT_EQ(fmt::format("{}", VideoReliability(VideoReliability::BestEffort)), "BestEffort");
}

constexpr const char* kUnknown =
    "expected one of `legacy`, `reliable`, `best_effort`, `mixed`, `datagram`, `velko`, `automatic`";

// Reads `member` of a record {"r": …} through the optional field; the value read, "none", or
// the error's display.
std::string read_member(const std::string& json) {
  auto value = velko::core::json::parse(json);
  if (!value) return "parse: " + value.error().to_string();
  std::optional<VideoReliability> reliability = VideoReliability::Datagram;  // overwritten by the read
  auto error = velko::core::json::read_object(*value, "TrackRequest", {optional_reliability_field("r", reliability)});
  if (error) return error->to_string();
  return reliability ? fmt::format("{}", *reliability) : "none";
}

TEST(VideoReliabilityJson, ReadsAWordOrASingleNullMemberAndPlacesItsRefusals) {
  struct Case {
    const char* json;
    std::string read;
  };
  const Case cases[] = {
      {R"({"r": "mixed"})", "Mixed"},
      {R"({"r": {"datagram": null}})", "Datagram"},
      {R"({"r": "velko"})", "Automatic"},
      {R"({"r": null})", "none"},
      {R"({"r": {"datagram": 1}})", "invalid type: integer `1`, expected unit at line 1 column 20"},
      {R"({"r": {"a": null, "b": null}})", fmt::format("unknown variant `a`, {} at line 1 column 8", kUnknown)},
      {R"({"r": {"mixed": null, "datagram": null}})",
       "invalid value: map, expected map with a single key at line 1 column 7"},
      {R"({"r": {}})", "invalid value: map, expected map with a single key at line 1 column 7"},
      {R"({"r": "Mixed"})", fmt::format("unknown variant `Mixed`, {} at line 1 column 7", kUnknown)},
      {"{\"r\":\n  7}", "invalid type: integer `7`, expected enum VideoReliability at line 2 column 3"},
      {R"({"r": ["mixed"]})", "invalid type: sequence, expected enum VideoReliability at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_member(c.json), c.read);
  }
}

TEST(VideoReliabilityJson, TheRequiredFieldAndTheValueReader) {
  auto value = velko::core::json::parse(R"({"reliability": "best_effort"})");
  ASSERT_TRUE(value);
  VideoReliability reliability = VideoReliability::Reliable;
  EXPECT_EQ(velko::core::json::read_object(*value, "TrackRequest", {reliability_field("reliability", reliability)}),
            std::nullopt);
  EXPECT_EQ(reliability, VideoReliability::BestEffort);

  auto empty = velko::core::json::parse("{}");
  ASSERT_TRUE(empty);
  auto missing = velko::core::json::read_object(*empty, "TrackRequest", {reliability_field("reliability", reliability)});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->to_string(), "missing field `reliability` at line 1 column 1");

  auto null = velko::core::json::parse("null");
  ASSERT_TRUE(null);
  auto refused = read_reliability(*null);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid type: unit value, expected enum VideoReliability at line 1 column 1");
}

TEST(DatagramArqSettings, DefaultsApplyAsAWhole) {
  const DatagramArqSettings settings;
  EXPECT_EQ(settings.window, 8U);
  EXPECT_EQ(settings.deadline, 80U);
  EXPECT_EQ(settings.retx_buf, 4096U);
  EXPECT_EQ(settings.hold_off, 3U);
  EXPECT_EQ(settings.repair_rate, 0.5F);
  EXPECT_EQ(settings.max_nack, 140U);
}

}  // namespace
}  // namespace track_settings_test
