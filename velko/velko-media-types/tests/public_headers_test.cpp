// The media records are included by every pipeline, sender and diagnostic: their headers must
// stay free of GStreamer, GLib and nlohmann's full JSON.
#include <velko/media_types/frame_format.hpp>
#include <velko/media_types/frame_ingress_slot.hpp>
#include <velko/media_types/lidar_mask.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>
#include <velko/media_types/video_types.hpp>

#if defined(__GST_H__)
#error "the media records' headers must not include GStreamer"
#endif
#if defined(__G_LIB_H__)
#error "the media records' headers must not include GLib"
#endif
#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "the media records' headers must include nlohmann only as json_fwd.hpp"
#endif

#include <gtest/gtest.h>

namespace {

TEST(MediaTypesPublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(fmt::format("{}", velko::media_types::VideoCodec::AV1), "AV1");
}

}  // namespace
