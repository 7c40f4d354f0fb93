// The configuration and the Python module call detection: its headers name no GStreamer.
#include <velko/encoder_detect/encoder_detect.hpp>
#include <velko/encoder_detect/internal/board.hpp>

#include <gtest/gtest.h>

#ifdef __GST_H__
#error "the encoder detection headers include GStreamer"
#endif
#ifdef __G_LIB_H__
#error "the encoder detection headers include GLib"
#endif

namespace {

TEST(EncoderDetectPublicHeaders, CompileWithoutGStreamer) {
  EXPECT_FALSE(velko::encoder_detect::internal::pi5_with_ffmpeg("/nonexistent/cpuinfo", "/usr/bin"));
}

}  // namespace
