// The track settings are read by the chunked publisher and the track configuration: their
// headers stay free of nlohmann's full JSON and of Asio.
#include <velko/track_settings/auto_config.hpp>
#include <velko/track_settings/datagram_arq_settings.hpp>
#include <velko/track_settings/video_reliability.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the track settings' headers", nlohmann_json | asio);

#include <gtest/gtest.h>

namespace {

TEST(TrackSettingsPublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_TRUE(velko::track_settings::VideoReliability(velko::track_settings::VideoReliability::Automatic).is_chunked());
}

}  // namespace
