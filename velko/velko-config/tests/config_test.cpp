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
      EXPECT_TRUE(converted) << converted.error().to_string();
    } else {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error().to_string(), c.error);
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
  ASSERT_TRUE(config) << config.error().to_string();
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

namespace video_entry_test {
namespace {

using velko::config::VideoTrackConfigYaml;
using velko::media_types::VideoSourceType;

// An entry that converts: a V4L2 camera with the software encoder.
VideoTrackConfigYaml camera() {
  VideoTrackConfigYaml entry;
  entry.name = "front";
  entry.encoder = "x264enc";
  return entry;
}

std::string no_detection(std::optional<bool>) {
  ADD_FAILURE() << "detection ran";
  return "none";
}

TEST(VideoEntry, RefusesWithTheFirstFailingCheck) {
  const std::string encoder_list =
      "Track 'video': unknown encoder ''\n\n  Valid encoders:\n"
      "    nvh264enc          NVIDIA desktop GPU (H.264)\n"
      "    nvh265enc          NVIDIA desktop GPU (H.265)\n"
      "    nvav1enc           NVIDIA desktop GPU (AV1, Ada Lovelace+)\n"
      "    vah264enc          Intel / AMD VA-API (H.264)\n"
      "    vtenc_h264         macOS VideoToolbox (H.264)\n"
      "    x264enc            CPU/libx264 fallback (H.264)\n"
      "    nvv4l2h264enc      Jetson (H.264)\n"
      "    nvv4l2h265enc      Jetson (H.265)\n"
      "    nvv4l2av1enc       Jetson (AV1)\n";
  struct Case {
    const char* name;
    std::function<void(VideoTrackConfigYaml&)> change;
    std::string error;
  };
  const auto shm_stitch = [](VideoTrackConfigYaml& e) {
    e.source_type = "shm";
    e.stitch_sources = {"left", "right"};
    e.stitch_layout = "side_by_side";
    e.v4l2_capture_resolution = std::pair<std::uint32_t, std::uint32_t>{1280, 720};
  };
  const auto caller_passthrough = [](VideoTrackConfigYaml& e) {
    e.source_type = "caller";
    e.passthrough = true;
    e.hw_pipeline = false;
  };
  const Case cases[] = {
      {"unknown source", [](VideoTrackConfigYaml& e) { e.source_type = "oak"; },
       "Unknown source_type 'oak'. Valid options: v4l2, gstreamer, shm, in_process, ros, lidar_pcd (Jetson sources need a "
       "build with Jetson capture support.)"},
      {"ros without topic", [](VideoTrackConfigYaml& e) { e.source_type = "ros_auto"; },
       "Track 'front': ros_topic required for ros source_type"},
      {"ros with empty topic",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "ros_auto";
         e.ros_topic = "";
       },
       "Track 'front': ros_topic required for ros_auto source type"},
      {"ros_h264 without topic", [](VideoTrackConfigYaml& e) { e.source_type = "ros_h264"; },
       "Track 'front': ros_topic required for ros_h264 source type"},
      {"ros HEVC topic",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "ros_auto";
         e.ros_topic = "/cam/HEVC";
       },
       "ROS topic '/cam/HEVC' looks like H.265 — the ROS decode pipelines are H.264-only"},
      {"ros passthrough of an image",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "ros";
         e.ros_topic = "/cam/image_raw";
         e.passthrough = true;
       },
       "Track 'front': passthrough is incompatible with ros (its output is decoded raw video). Use ros_h264 or "
       "ros_ffmpeg_packet for already-encoded streams."},
      {"shm without service", [](VideoTrackConfigYaml& e) { e.source_type = "shm"; },
       "Track 'front': shm_service required for shm source type"},
      {"lidar without directory", [](VideoTrackConfigYaml& e) { e.source_type = "lidar_pcd"; },
       "Track 'front': lidar_pcd_dir required for lidar_pcd source type"},
      {"stitch one source",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "shm";
         e.stitch_sources = {"left"};
       },
       "Track 'front': stitch_sources must contain exactly two non-empty ordinary SHM service names"},
      {"stitch same source",
       [&](VideoTrackConfigYaml& e) {
         shm_stitch(e);
         e.stitch_sources = {"left", "left"};
       },
       "Track 'front': stitch_sources must name two different SHM services"},
      {"stitch odd layout",
       [&](VideoTrackConfigYaml& e) {
         shm_stitch(e);
         e.stitch_layout = "grid";
       },
       "Track 'front': unsupported stitch_layout 'grid'; expected side_by_side or top_bottom"},
      {"stitch no size",
       [&](VideoTrackConfigYaml& e) {
         shm_stitch(e);
         e.v4l2_capture_resolution.reset();
       },
       "Track 'front': v4l2_capture_resolution must contain each stitched source's [width, height]"},
      {"stitch passes step 2 and stops at its codec", shm_stitch,
       "Track 'front': stitch_video requires source_format: h264 or h265"},
      {"stitch needs VA-API",
       [&](VideoTrackConfigYaml& e) {
         shm_stitch(e);
         e.source_format = "h264";
       },
       "Track 'front': stitch_video currently requires encoder: vah264enc so decode, composition, and encode remain on "
       "VA-API surfaces"},
      {"default entry", [](VideoTrackConfigYaml& e) { e = VideoTrackConfigYaml{}; }, encoder_list},
      {"none written", [](VideoTrackConfigYaml& e) { e.encoder = "none"; },
       "Track 'front': encoder auto-detect did not find a supported encoder"},
      {"passthrough codec mismatch",
       [&](VideoTrackConfigYaml& e) {
         caller_passthrough(e);
         e.encoder = "nvh265enc";
         e.source_format = "h264";
       },
       "Track 'front': shared-memory passthrough source_format H264 does not match encoder codec tag H265"},
      {"passthrough raw format",
       [&](VideoTrackConfigYaml& e) {
         caller_passthrough(e);
         e.source_format = "NV12";
       },
       "Track 'front': caller/SHM passthrough requires source_format: h264 or h265"},
      {"AV1 passthrough",
       [&](VideoTrackConfigYaml& e) {
         caller_passthrough(e);
         e.encoder = "nvav1enc";
       },
       "Track 'front': AV1 caller/SHM passthrough is not supported"},
      {"no bitrate", [](VideoTrackConfigYaml& e) { e.bitrate = 0; }, "Track 'front': bitrate must be > 0 (got 0)"},
      {"max bitrate 1", [](VideoTrackConfigYaml& e) { e.adaptive_bitrate->max_bitrate = 1; },
       "Track 'front': adaptive_bitrate.min_bitrate (1) must be < max_bitrate (1)"},
      {"min over bitrate",
       [](VideoTrackConfigYaml& e) {
         e.bitrate = 400;
         e.adaptive_bitrate->min_bitrate = 500;
       },
       "Track 'front': adaptive_bitrate.min_bitrate (500) must be < max_bitrate (400)"},
      {"gstreamer without launch", [](VideoTrackConfigYaml& e) { e.source_type = "gstreamer"; },
       "Track 'front': gstreamer_pipeline required for gstreamer source_type"},
      {"unknown lidar", [](VideoTrackConfigYaml& e) { e.lidar_sensor = "hdl-64"; },
       "Track 'front': unknown lidar_sensor preset 'hdl-64'. Valid: os1-64, os1-128, vlp-16, custom"},
      {"ouster without table", [](VideoTrackConfigYaml& e) { e.lidar_sensor = "ouster-os1-64"; },
       "Track 'front': lidar_sensor='ouster-os1-64' requires lidar_beam_altitudes from the sensor calibration; Ouster OS1 "
       "beam angles are not canonical."},
      {"table of the wrong height", [](VideoTrackConfigYaml& e) { e.lidar_beam_altitudes = std::vector<float>(3, 0.0F); },
       "Track 'front': lidar_beam_altitudes length 3 != lidar_height 64"},
      {"16 range bits", [](VideoTrackConfigYaml& e) { e.lidar_range_bits = 16; },
       "Track 'front': lidar_range_bits=16 is not supported end-to-end yet. The current GStreamer encoder chain converts "
       "through 8-bit NV12; use lidar_range_bits=24 until a Main10/Main12 HEVC path is wired."},
      {"8 range bits", [](VideoTrackConfigYaml& e) { e.lidar_range_bits = 8; },
       "Track 'front': lidar_range_bits must be 16 or 24, got 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoTrackConfigYaml entry = camera();
    c.change(entry);
    const VideoTrackConfigYaml before = entry;
    auto converted = entry.to_track_config(&no_detection);
    EXPECT_EQ(entry, before);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().to_string(), c.error);
  }
}

TEST(VideoEntry, ResolvesSourcesEncodersAndFormats) {
  struct Case {
    const char* name;
    std::function<void(VideoTrackConfigYaml&)> change;
    std::function<void(const velko::media_types::VideoTrackConfig&)> check;
  };
  const Case cases[] = {
      {"h264 topic, passthrough",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "ros_auto";
         e.ros_topic = "/camera/h264";
         e.passthrough = true;
       },
       [](const auto& c) { EXPECT_EQ(c.source_type, VideoSourceType::RosH264); }},
      {"h264 topic", [](VideoTrackConfigYaml& e) {
         e.source_type = "ros_auto";
         e.ros_topic = "/camera/h264";
       },
       [](const auto& c) { EXPECT_EQ(c.source_type, VideoSourceType::RosH264Transcode); }},
      {"compressed topic",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "ros";
         e.ros_topic = "/x/compressed";
       },
       [](const auto& c) { EXPECT_EQ(c.source_type, VideoSourceType::RosCompressed); }},
      {"raw topic",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "ros";
         e.ros_topic = "/cam/image_raw";
       },
       [](const auto& c) { EXPECT_EQ(c.source_type, VideoSourceType::RosImage); }},
      {"stitched shm passes with its codec and VA-API",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "shm_ipc";
         e.stitch_sources = {"left", "right"};
         e.stitch_layout = "top_bottom";
         e.v4l2_capture_resolution = std::pair<std::uint32_t, std::uint32_t>{640, 480};
         e.source_format = "H.264";
         e.encoder = "vah264enc";
       },
       [](const auto& c) {
         EXPECT_EQ(c.source_type, VideoSourceType::SharedMemory);
         EXPECT_EQ(c.stitch_sources, (std::vector<std::string>{"left", "right"}));
       }},
      {"caller passthrough on GStreamer takes its codec's format",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "caller";
         e.passthrough = true;
         e.hw_pipeline = false;
         e.encoder = "nvh265enc";
       },
       [](const auto& c) {
         EXPECT_EQ(c.source_format, "h265");
         EXPECT_EQ(c.encoder, velko::media_types::VideoEncoder::NvH265);
       }},
      {"native caller passthrough needs no detection and no format",
       [](VideoTrackConfigYaml& e) {
         e.source_type = "in_process";
         e.passthrough = true;
         e.encoder = "auto";
       },
       [](const auto& c) {
         EXPECT_EQ(c.encoder, velko::media_types::VideoEncoder::X264);
         EXPECT_FALSE(c.source_format);
       }},
      {"libx264 is x264", [](VideoTrackConfigYaml& e) { e.encoder = "libx264"; },
       [](const auto& c) { EXPECT_EQ(c.encoder, velko::media_types::VideoEncoder::X264); }},
      {"small bitrate with derived bounds",
       [](VideoTrackConfigYaml& e) { e.bitrate = 100; },
       [](const auto& c) {
         EXPECT_TRUE(c.adaptive_bitrate);
         EXPECT_FALSE(c.min_bitrate_kbps);  // the derived bounds are not carried
         EXPECT_FALSE(c.max_bitrate_kbps);
       }},
      {"disabled section skips the bounds",
       [](VideoTrackConfigYaml& e) {
         e.bitrate = 400;
         e.adaptive_bitrate->min_bitrate = 500;
         e.adaptive_bitrate->enabled = false;
       },
       [](const auto& c) {
         EXPECT_FALSE(c.adaptive_bitrate);
         EXPECT_EQ(c.min_bitrate_kbps, 500U);
       }},
      {"VLP-16 table wins over the configured one",
       [](VideoTrackConfigYaml& e) {
         e.lidar_sensor = "vlp-16";
         e.lidar_beam_altitudes = std::vector<float>(64, 0.5F);
       },
       [](const auto& c) {
         EXPECT_EQ(c.lidar_height, 16U);
         ASSERT_TRUE(c.lidar_beam_altitudes);
         ASSERT_EQ(c.lidar_beam_altitudes->size(), 16U);
         EXPECT_FLOAT_EQ(c.lidar_beam_altitudes->front(), -0.2618F);
         EXPECT_FLOAT_EQ(c.lidar_beam_altitudes->back(), 0.2618F);
         EXPECT_NEAR((*c.lidar_beam_altitudes)[1] - (*c.lidar_beam_altitudes)[0], 0.5236F / 15, 1e-6);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoTrackConfigYaml entry = camera();
    c.change(entry);
    auto converted = entry.to_track_config(&no_detection);
    ASSERT_TRUE(converted) << converted.error().to_string();
    c.check(*converted);
  }
}

TEST(VideoEntry, AutoAsksDetectionForTheTracksBackend) {
  int calls = 0;
  std::optional<bool> asked;
  const auto detect = [&](std::optional<bool> backend) {
    ++calls;
    asked = backend;
    return std::string("vah264enc");
  };
  VideoTrackConfigYaml entry = camera();
  entry.encoder = "auto";
  entry.source_type = "gstreamer";
  entry.gstreamer_pipeline = "videotestsrc";
  auto converted = entry.to_track_config(detect);
  ASSERT_TRUE(converted) << converted.error().to_string();
  EXPECT_EQ(converted->encoder, velko::media_types::VideoEncoder::VaH264);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asked, false);

  const auto none = [](std::optional<bool>) { return std::string("none"); };
  auto refused = entry.to_track_config(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Track 'front': encoder auto-detect did not find a supported encoder");
}

TEST(VideoEntry, CopiesEveryFieldAndDropsUnservedPublishing) {
  VideoTrackConfigYaml e = camera();
  e.fps = 25;
  e.bitrate = 3000;
  e.keyframe_distance = 2.0;
  e.stereo = true;
  e.intra_refresh = false;
  e.v4l2_device = "/dev/video2";
  e.v4l2_capture_resolution = std::pair<std::uint32_t, std::uint32_t>{1920, 1080};
  e.depth_for = "color";
  e.intrinsics = std::array<double, 4>{1, 2, 3, 4};
  e.extrinsics = std::array<double, 7>{1, 2, 3, 4, 5, 6, 7};
  e.lidar_pcd_dir = "/data";
  e.lidar_width = 1024;
  e.lidar_fps = 5;
  e.lidar_range_scale = 0.004F;
  e.lidar_range_bias = 0.5F;
  e.lidar_loop = false;
  e.window = 12;
  e.shm_publish = "raw";
  e.adaptive_bitrate->min_bitrate = 500;
  e.adaptive_bitrate->max_bitrate = 4000;
  auto c = e.to_track_config(&no_detection);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->name, "front");
  EXPECT_EQ(c->source_type, VideoSourceType::V4L2);
  EXPECT_EQ(c->fps, 25U);
  EXPECT_EQ(c->bitrate, 3000U);
  EXPECT_EQ(c->keyframe_distance, 2.0);
  EXPECT_TRUE(c->stereo);
  EXPECT_FALSE(c->intra_refresh);
  EXPECT_EQ(c->v4l2_device, "/dev/video2");
  EXPECT_EQ(c->v4l2_capture_resolution, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(c->depth_for, "color");
  EXPECT_EQ(c->intrinsics, (std::array<double, 4>{1, 2, 3, 4}));
  EXPECT_EQ(c->extrinsics, (std::array<double, 7>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c->lidar_pcd_dir, "/data");
  EXPECT_EQ(c->lidar_width, 1024U);
  EXPECT_EQ(c->lidar_height, 64U);
  EXPECT_EQ(c->lidar_fps, 5U);
  EXPECT_EQ(c->lidar_range_scale, 0.004F);
  EXPECT_EQ(c->lidar_range_bias, 0.5F);
  EXPECT_EQ(c->lidar_elevation_min, -0.261799F);
  EXPECT_EQ(c->lidar_range_bits, 24);
  EXPECT_FALSE(c->lidar_loop_playback);
  EXPECT_EQ(c->window, 12U);
  EXPECT_EQ(c->shm_publish, "raw");  // a V4L2 track on the native pipeline keeps it
  EXPECT_TRUE(c->adaptive_bitrate);
  EXPECT_EQ(c->min_bitrate_kbps, 500U);
  EXPECT_EQ(c->max_bitrate_kbps, 4000U);

  qurel::log::CaptureSink sink;
  e.hw_pipeline = false;
  c = e.to_track_config(&no_detection);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->shm_publish);
  e.source_type = "gstreamer";
  e.gstreamer_pipeline = "videotestsrc";
  c = e.to_track_config(&no_detection);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->shm_publish);
  std::vector<std::string> warnings;
  for (const auto& line : sink.lines()) {
    if (line.target == "velko_network::config" && line.level == qurel::log::Level::warn) warnings.push_back(line.text);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Track 'front': shm_publish requires the native hardware pipeline for a v4l2 source; ignoring because "
                "hw_pipeline is disabled",
                "Track 'front': shm_publish is only supported for v4l2 and oak source types (got 'gstreamer'); ignoring"}));
}

TEST(VideoEntry, NativePipelineRule) {
  struct Case {
    const char* source;
    const char* encoder;
    std::optional<bool> hw;
    bool native;
  };
  const Case cases[] = {
      {"v4l2", "", std::nullopt, true},           {"gstreamer", "", std::nullopt, false},
      {"ros_image", "vah264enc", std::nullopt, true}, {"ros_image", "x264enc", std::nullopt, false},
      {"v4l2", "", false, false},                 {"gstreamer", "", true, true},
      {"shm_ipc", "", std::nullopt, true},        {"ros_auto", "vah264enc", std::nullopt, false},
      {"lidar_pcd", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    VideoTrackConfigYaml e;
    e.source_type = c.source;
    e.encoder = c.encoder;
    e.hw_pipeline = c.hw;
    EXPECT_EQ(e.hw_pipeline_enabled(), c.native) << c.source << " " << c.encoder;
  }
}

}  // namespace
}  // namespace video_entry_test
