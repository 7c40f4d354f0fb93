// The pipeline's headers are included by the track workers and the Python binding: they must
// stay free of GStreamer and GLib.
#include <velko/pipeline/codec.hpp>
#include <velko/pipeline/gst_encoders.hpp>
#include <velko/pipeline/gst_output.hpp>
#include <velko/pipeline/gst_pipeline.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the pipeline's headers", gstreamer | glib);

#include <gtest/gtest.h>

namespace {

TEST(PipelinePublicHeaders, CompileWithoutGStreamer) {
  velko::pipeline::codec::BitWriter w;
  w.write_ue(0);
  EXPECT_EQ(w.finish().size(), 1u);
}

}  // namespace
