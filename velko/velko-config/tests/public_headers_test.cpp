// The configuration records are held by the runner, the robot object and the track manager:
// their headers stay free of nlohmann's JSON and of GStreamer.
#include <velko/config/audio_track_entry.hpp>
#include <velko/config/robot_config.hpp>
#include <velko/config/robot_config_response.hpp>
#include <velko/config/robot_name.hpp>
#include <velko/config/video_track_entry.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the configuration headers", nlohmann);

#include <gtest/gtest.h>

#ifdef __GST_H__
#error "the configuration headers include GStreamer"
#endif

namespace {

TEST(ConfigPublicHeaders, CompileWithoutHeavyLibraries) {
  velko::config::Config config;
  EXPECT_EQ(config.qurel.protocol, "quic");
}

}  // namespace
