#include <velko/config/audio_track_entry.hpp>
#include <velko/config/robot_config.hpp>
#include <velko/config/robot_config_response.hpp>
#include <velko/config/robot_name.hpp>

#include <velko/core/test_support/cloud_mock.hpp>

#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>

namespace config_test {
namespace {

using velko::config::AudioTrackConfigYaml;
using velko::config::Config;
using velko::core::auth::ApiBase;
using velko::core::test_support::CloudMock;
using velko::core::test_support::MockFault;
using velko::core::test_support::MockReply;
using velko::core::test_support::RecordedRequest;

template <class T>
T run(qurel::asio::awaitable<T> task) {
  return qurel::runtime::block_in_place(qurel::runtime::QRuntime::Net, std::move(task));
}

TEST(RobotName, FiveLowerCaseLettersOrDigitsAfterThePrefix) {
  const std::regex form("robot-[a-z0-9]{5}");
  std::string first;
  bool differed = false;
  for (int i = 0; i < 50; ++i) {
    const std::string name = velko::config::generate_robot_name();
    ASSERT_EQ(name.size(), 11U);
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    if (i == 0) first = name;
    differed = differed || name != first;
  }
  EXPECT_TRUE(differed);  // 36^5 names: fifty equal draws would mean no randomness

  Config config;
  EXPECT_NE(config.get_robot_name(), config.get_robot_name());  // a fresh name on each call
  config.robot_name = "arm";
  EXPECT_EQ(config.get_robot_name(), "arm");
  config.robot_id = "resolved";
  EXPECT_EQ(config.get_robot_name(), "resolved");
}

TEST(ConfigSections, DefaultsAreTheDocumentedOnes) {
  const Config config;
  EXPECT_EQ(config.control.channels, std::vector<std::string>{"joy"});
  EXPECT_FALSE(config.control.prefix);
  EXPECT_EQ(config.control.gate.max_age_ms, 1000U);
  EXPECT_EQ(config.control.gate.signal_window_ms, 500U);
  EXPECT_FALSE(config.control.gate.enabled);
  EXPECT_TRUE(config.control.enabled);
  EXPECT_EQ(config.ros.control_channels, (std::vector<std::string>{"joy", "cdr/**"}));
  EXPECT_TRUE(config.ros.control_topics.empty());
  EXPECT_FALSE(config.ros.enabled);
  const velko::config::VideoTrackConfigYaml video;
  EXPECT_EQ(video.name, "video");
  EXPECT_EQ(video.source_type, "v4l2");
  EXPECT_EQ(video.bitrate, 2000U);
  ASSERT_TRUE(video.adaptive_bitrate);
  EXPECT_TRUE(video.adaptive_bitrate->enabled);
  EXPECT_TRUE(video.intra_refresh);
  EXPECT_FALSE(video.allow_missing);
  EXPECT_EQ(video.keyframe_distance, -1.0);
}

TEST(AudioEntry, ConvertsOrRefusesWithTheTrackNamed) {
  struct Case {
    const char* name;
    std::function<void(AudioTrackConfigYaml&)> change;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](AudioTrackConfigYaml&) {}, ""},
      {"2.5 ms frames", [](AudioTrackConfigYaml& e) { e.frame_ms = 2; }, ""},
      {"3 ms frames", [](AudioTrackConfigYaml& e) { e.frame_ms = 3; },
       "audio track 'mic': frame_ms=3 is not a valid Opus frame size (valid: [2, 5, 10, 20, 40, 60])"},
      {"44.1 kHz", [](AudioTrackConfigYaml& e) { e.sample_rate = 44100; },
       "audio track 'mic': sample_rate=44100 is not supported by Opus (valid: [8000, 12000, 16000, 24000, 48000])"},
      {"no channels", [](AudioTrackConfigYaml& e) { e.channels = 0; },
       "audio track 'mic': channels=0 out of range (1 or 2)"},
      {"three channels", [](AudioTrackConfigYaml& e) { e.channels = 3; },
       "audio track 'mic': channels=3 out of range (1 or 2)"},
      {"blank pipeline",
       [](AudioTrackConfigYaml& e) {
         e.source_type = "pipeline";
         e.pipeline = "  \t ";
       },
       "audio track 'mic': source_type=pipeline requires a `pipeline` string"},
      {"no pipeline", [](AudioTrackConfigYaml& e) { e.source_type = "gstreamer"; },
       "audio track 'mic': source_type=pipeline requires a `pipeline` string"},
      {"unknown source",
       [](AudioTrackConfigYaml& e) {
         e.name = "deck";
         e.source_type = "Bluetooth";
       },
       "audio track 'deck': unknown audio source_type 'bluetooth' (supported: auto, alsa, pulse, pipeline, test)"},
      {"unknown codec", [](AudioTrackConfigYaml& e) { e.codec = "aac"; },
       "audio track 'mic': unknown audio codec 'aac' (supported: opus)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioTrackConfigYaml entry;
    c.change(entry);
    const AudioTrackConfigYaml before = entry;
    auto converted = entry.to_track_config();
    EXPECT_EQ(entry, before);
    if (c.error.empty()) {
      EXPECT_TRUE(converted) << converted.error();
    } else {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error(), c.error);
    }
  }
}

TEST(AudioEntry, CarriesItsFieldsAndBringsNumbersIntoRange) {
  AudioTrackConfigYaml entry;
  entry.name = "deck";
  entry.source_type = "pipeline";
  entry.pipeline = "audiotestsrc";
  entry.device = "hw:1";
  entry.bitrate_kbps = 5'000'000;
  entry.rlnc_window = 0;
  entry.repair_rate = -0.2F;
  entry.channels = 1;
  entry.sample_rate = 16000;
  entry.frame_ms = 10;
  entry.inband_fec = true;
  entry.dtx = true;
  entry.allow_missing = false;
  auto config = entry.to_track_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->name, "deck");
  EXPECT_EQ(config->source_type, velko::media::AudioSourceType::Pipeline);
  EXPECT_EQ(config->pipeline, "audiotestsrc");
  EXPECT_EQ(config->device, "hw:1");
  EXPECT_EQ(config->bitrate_bps, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(config->rlnc_window, 1U);
  EXPECT_EQ(config->repair_rate, 0.0F);
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->sample_rate, 16000U);
  EXPECT_EQ(config->frame_ms, 10U);
  EXPECT_TRUE(config->inband_fec);
  EXPECT_TRUE(config->dtx);
  EXPECT_FALSE(config->allow_missing);

  entry.rlnc_window = 100;
  entry.repair_rate = std::nanf("");
  entry.bitrate_kbps = 96;
  config = entry.to_track_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->rlnc_window, 32U);
  EXPECT_EQ(config->repair_rate, 0.0F);
  EXPECT_EQ(config->bitrate_bps, 96'000U);
}

// The fetch over real HTTPS against the cloud mock, which serves the robot's record.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    velko::core::test_support::unset_proxies();
    mock_ = std::make_unique<CloudMock>();
    velko::core::test_support::trust(*mock_);
    config_.api_key = mock_->options().api_key;
  }
  void TearDown() override {
    for (const auto& line : sink_.lines()) EXPECT_EQ(line.text.find(mock_->options().api_key), std::string::npos);
  }

  // The record the mock answers with (the route replaced, so every reply is ours).
  void serve(int status, std::string body) {
    mock_->add_route("GET", "/api/keys/config", [status, body](const RecordedRequest&) {
      return MockReply{.status = status, .body = body};
    });
  }
  static std::string record(std::string extra = "") {
    return R"({"velko_url":"https://velko.test","velko_udp_url":"udp/relay.test:7447","org":"acme")" + extra + "}";
  }
  std::expected<void, std::string> fetch(std::string base = "") {
    auto result = run(config_.fetch_from_api(ApiBase(base.empty() ? mock_->base_url() : base)));
    if (result) return {};
    return std::unexpected(result.error().to_string());
  }

  Config config_;
  std::unique_ptr<CloudMock> mock_;
  qurel::log::CaptureSink sink_;
};

TEST_F(Fetch, DerivesTheRouterEndpointFromTheProtocol) {
  struct Case {
    const char* protocol;
    std::string extra;
    std::string endpoint;
  };
  const Case cases[] = {
      {"udp", "", "udp/relay.test:7447"},
      {"tcp", "", "tcp/relay.test:7447"},
      {"quic", R"(,"velko_quic_url":"quic/relay.test:443")", "quic/relay.test:443?multistream=1;mixed_rel=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    serve(200, record(c.extra));
    config_.qurel.protocol = c.protocol;
    ASSERT_TRUE(fetch()) << fetch().error();
    EXPECT_EQ(config_.router_endpoint, c.endpoint);
  }
  // A UDP URL without "udp/" is taken as it stands for "tcp".
  mock_->add_route("GET", "/api/keys/config", [](const RecordedRequest&) {
    return MockReply{.body = R"({"velko_url":"x","velko_udp_url":"relay.test:7447","org":"acme"})"};
  });
  config_.qurel.protocol = "tcp";
  ASSERT_TRUE(fetch());
  EXPECT_EQ(config_.router_endpoint, "relay.test:7447");
}

TEST_F(Fetch, CompletesTheConfigurationWithOneGetCarryingTheKeyAlone) {
  serve(200, record(R"(,"velko_quic_url":"quic/relay.test:443","org_id":"org-7","supabase_url":"https://db.test",
                       "p2p_verify_pubkey":"pk","unknown":{"nested":[1,2]})"));
  config_.robot_name = "arm";
  config_.telemetry_enabled = false;
  ASSERT_TRUE(fetch());
  EXPECT_EQ(config_.org, "acme");
  EXPECT_EQ(config_.org_id, "org-7");
  EXPECT_EQ(config_.supabase_url, "https://db.test");
  EXPECT_EQ(config_.p2p_verify_pubkey, "pk");
  EXPECT_TRUE(config_.telemetry_enabled);  // absent: true
  EXPECT_EQ(config_.robot_id, "arm");
  EXPECT_EQ(config_.get_robot_name(), "arm");

  const auto requests = mock_->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/keys/config");
  EXPECT_EQ(requests[0].header("x-api-key"), mock_->options().api_key);
  EXPECT_FALSE(requests[0].header("x-velko-native-client"));
  EXPECT_FALSE(requests[0].header("user-agent"));

  bool logged = false;
  for (const auto& line : sink_.lines()) {
    logged = logged || (line.target == "velko_network::robot_runtime" &&
                        line.text == "Fetching config from API (" + mock_->base_url() + ")...");
  }
  EXPECT_TRUE(logged);

  // A second fetch replaces every field, absent ones included; without a configured name the
  // resolved one is generated once and then stays.
  serve(200, record(R"(,"velko_quic_url":"quic/relay.test:443","telemetry_enabled":false)"));
  config_.robot_name.reset();
  ASSERT_TRUE(fetch());
  EXPECT_FALSE(config_.org_id);
  EXPECT_FALSE(config_.supabase_url);
  EXPECT_FALSE(config_.p2p_verify_pubkey);
  EXPECT_FALSE(config_.telemetry_enabled);
  ASSERT_TRUE(config_.robot_id);
  EXPECT_TRUE(std::regex_match(*config_.robot_id, std::regex("robot-[a-z0-9]{5}")));
  EXPECT_EQ(config_.get_robot_name(), config_.get_robot_name());
}

TEST_F(Fetch, FailuresNameTheirCauseAndLeaveTheConfigurationAsItWas) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"server error", 500, "boom", "API returned error 500 Internal Server Error: boom"},
      {"unknown status", 599, "", "API returned error 599 <unknown status code>: "},
      {"no org", 200, R"({"velko_url":"x","velko_udp_url":"udp/r:1"})",
       "Failed to parse API response: missing field `org` at line 1 column 1"},
      {"org twice", 200, R"({"velko_url":"x","velko_udp_url":"udp/r:1","org":"a","org":"b"})",
       "Failed to parse API response: duplicate field `org` at line 1 column 54"},
      {"not JSON", 200, "<html>", "Failed to parse API response: expected a value, found `<` at line 1 column 1"},
      {"no QUIC URL", 200, record(), "API config response missing velko_quic_url"},
  };
  config_.org = "before";
  config_.org_id = "org-0";
  config_.router_endpoint = "quic/old:1";
  const Config before = config_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.status, c.body);
    const auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(config_, before);
  }
}

TEST_F(Fetch, RefusesAClearTextBaseAndAMissingKeyBeforeSending) {
  const auto clear = fetch("http://relay.example.com");
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error(),
            "Failed to fetch config from API: the API base must use https (plain http is accepted only for loopback hosts)");
  config_.api_key.reset();
  const auto keyless = fetch();
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(), "api_key is required (set in config file, --api-key, or VELKO_API_KEY env var)");
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(Fetch, AnUnresponsiveApiEndsAtTheClientsLimit) {
  mock_->set_fault("GET", "/api/keys/config",
                   MockFault{.reply = MockReply{.body = record(), .delay = std::chrono::seconds(12)}, .rewrite = {}});
  const auto result = fetch();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to fetch config from API: ")) << result.error();
  EXPECT_FALSE(config_.org);
}

}  // namespace
}  // namespace config_test
