// velko-gst's headers are what other libraries' headers include to pass elements around: they
// must stay free of GStreamer's and GLib's headers.
#include <velko/gst/app_sink.hpp>
#include <velko/gst/buffer_map.hpp>
#include <velko/gst/bus.hpp>
#include <velko/gst/caps.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/fwd.hpp>
#include <velko/gst/handle.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>

#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the GStreamer helpers' headers", gstreamer | glib | asio | nlohmann);

#include <gtest/gtest.h>

namespace {

TEST(GstPublicHeaders, CompileWithoutGStreamerHeaders) {
  velko::gst::BusProblem problem{.is_error = true, .source_path = std::nullopt, .message = "m", .debug = "d"};
  EXPECT_EQ(velko::gst::to_string(problem), "unknown element: m (d)");
}

}  // namespace
