// The media test support's headers are included by every media library's tests: the relay's
// and the sender's machinery (Asio's sockets, the JSON library, GStreamer) stays in the sources.
#include <velko/media_testing/impair_relay.hpp>
#include <velko/media_testing/impairment.hpp>
#include <velko/media_testing/media_session_pair.hpp>
#include <velko/media_testing/nack_sender.hpp>

#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the media test support's headers",
                    asio_machinery | asio_udp | nlohmann_json | openssl | gstreamer | glib);

#include <gtest/gtest.h>

namespace {

TEST(MediaTestingPublicHeaders, CompileWithoutHeavyLibraries) {
  velko::media_testing::ImpairDecider decider(1);
  EXPECT_FALSE(decider.decide({}).drop);
}

}  // namespace
