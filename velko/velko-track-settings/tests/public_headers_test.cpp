// The track settings are read by the chunked publisher and the track configuration: their
// headers stay free of nlohmann's full JSON and of Asio.
#include <velko/track_settings/auto_config.hpp>
#include <velko/track_settings/datagram_arq_settings.hpp>
#include <velko/track_settings/video_reliability.hpp>

#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "the track settings' headers must not include nlohmann's full JSON"
#endif
#if defined(BOOST_ASIO_DETAIL_CONFIG_HPP)
#error "the track settings' headers must not include Asio"
#endif

#include <gtest/gtest.h>

namespace {

TEST(TrackSettingsPublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_TRUE(velko::track_settings::VideoReliability(velko::track_settings::VideoReliability::Automatic).is_chunked());
}

}  // namespace
