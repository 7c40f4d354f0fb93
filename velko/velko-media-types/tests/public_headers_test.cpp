// The media records are included by every pipeline, sender and diagnostic: their headers must
// stay free of GStreamer, GLib and nlohmann's full JSON.
#include <velko/media_types/frame_format.hpp>
#include <velko/media_types/frame_ingress_slot.hpp>
#include <velko/media_types/lidar_mask.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>
#include <velko/media_types/video_types.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the media records' headers", gstreamer | glib | nlohmann_json);

#include <gtest/gtest.h>

namespace {

TEST(MediaTypesPublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(fmt::format("{}", velko::media_types::VideoCodec::AV1), "AV1");
}

}  // namespace
