// The platform layer's headers are included by the native pipeline's: they must stay free of
// GStreamer and GLib, whose types the stand-ins use only inside.
#include <velko/platform/apple_media.hpp>

#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the platform layer's headers", gstreamer | glib | asio | nlohmann);

#include <gtest/gtest.h>

namespace {

TEST(PlatformPublicHeaders, CompileWithoutGStreamerHeaders) {
  EXPECT_EQ(velko::platform::CVPixelBufferGetWidth(nullptr), 0u);
}

}  // namespace
