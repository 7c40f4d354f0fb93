// The native pipeline's headers are included by the track manager's and the robot's: they
// must stay free of GStreamer, GLib and turbojpeg, which its sources use inside.
#include <velko/hw_pipeline/color_convert.hpp>

#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the native pipeline's headers", gstreamer | glib | turbojpeg | asio_machinery | nlohmann_json);

#include <gtest/gtest.h>

namespace {

TEST(HwPipelinePublicHeaders, CompileWithoutGStreamerGLibOrTurbojpeg) {
  EXPECT_EQ(velko::hw_pipeline::gray8_to_nv12({}, 2, 2).size(), 6u);
}

}  // namespace
