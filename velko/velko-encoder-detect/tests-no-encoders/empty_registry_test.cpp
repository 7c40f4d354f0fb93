// Detection in a process whose plug-in registry is empty: the plug-in paths point at an empty
// directory and the registry at a file of its own, set before anything initialises GStreamer.
#include <velko/encoder_detect/encoder_detect.hpp>

#include <qurel/test_support/scoped_env.hpp>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace empty_registry_test {
namespace {

using qurel::test_support::ScopedEnv;
using velko::encoder_detect::detect_encoder_for_backend;

class EmptyRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/encoder-detect-empty-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "plugins");
    const std::string plugins = (dir_ / "plugins").string();
    const std::string registry = (dir_ / "registry.bin").string();
    setenv("GST_PLUGIN_PATH", plugins.c_str(), 1);
    setenv("GST_PLUGIN_SYSTEM_PATH", plugins.c_str(), 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.c_str(), 1);
    setenv("GST_REGISTRY", registry.c_str(), 1);
    setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  ScopedEnv video_{"VELKO_VIDEO_ENCODER", std::nullopt};
  ScopedEnv encoder_{"VELKO_ENCODER", std::nullopt};
  static inline std::filesystem::path dir_;
};

// First in the program: nothing has initialised GStreamer yet.
TEST_F(EmptyRegistry, TheNativeBackendNeverStartsGStreamer) {
  EXPECT_EQ(detect_encoder_for_backend(true), "vtenc_h264");
  EXPECT_FALSE(gst_is_initialized());
}

TEST_F(EmptyRegistry, NothingFoundIsNoneForGStreamerAndVideoToolboxWhenUndecided) {
  EXPECT_EQ(detect_encoder_for_backend(false), "none");
  EXPECT_TRUE(gst_is_initialized());
  EXPECT_EQ(velko::encoder_detect::detect_gstreamer_encoder(), "none");
  EXPECT_EQ(detect_encoder_for_backend(std::nullopt), "vtenc_h264");
}

}  // namespace
}  // namespace empty_registry_test
