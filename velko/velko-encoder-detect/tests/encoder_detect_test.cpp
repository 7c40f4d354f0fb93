#include <velko/encoder_detect/encoder_detect.hpp>
#include <velko/encoder_detect/internal/board.hpp>

#include <velko/pipeline_test/fake_elements.hpp>

#include <qurel/test_support/scoped_env.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace encoder_detect_test {
namespace {

namespace fs = std::filesystem;
using qurel::test_support::ScopedEnv;
using velko::encoder_detect::detect_encoder_for_backend;
using velko::pipeline_test::FakeElement;

constexpr const char* kHardware[] = {"nvh264enc", "nvv4l2h264enc", "vah264enc"};

// Each case starts with none of the hardware fakes registered and no override set.
class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kHardware) velko::pipeline_test::unregister_fake(name);
    char pattern[] = "/tmp/encoder-detect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const char* name : kHardware) velko::pipeline_test::unregister_fake(name);
    fs::remove_all(dir_);
  }
  static void fake(const char* name) {
    ASSERT_TRUE(velko::pipeline_test::register_fake(FakeElement{.factory = name, .inner = FakeElement::Inner::h264_encoder}))
        << name;
  }
  fs::path write(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  ScopedEnv video_{"VELKO_VIDEO_ENCODER", std::nullopt};
  ScopedEnv encoder_{"VELKO_ENCODER", std::nullopt};
  fs::path dir_;
};

TEST_F(Detect, OverridesWinForEveryBackendAndBlankOnesAreUnset) {
  const std::optional<bool> backends[] = {std::nullopt, true, false};
  {
    ScopedEnv set("VELKO_VIDEO_ENCODER", " nvh265enc\t");
    for (auto backend : backends) EXPECT_EQ(detect_encoder_for_backend(backend), "nvh265enc");
  }
  {
    ScopedEnv blank("VELKO_VIDEO_ENCODER", "   ");
    ScopedEnv second("VELKO_ENCODER", "x265enc");
    for (auto backend : backends) EXPECT_EQ(detect_encoder_for_backend(backend), "x265enc");
  }
  {
    ScopedEnv not_text("VELKO_VIDEO_ENCODER", std::string("\xff\xfe"));
    ScopedEnv second("VELKO_ENCODER", "vah264enc");
    EXPECT_EQ(detect_encoder_for_backend(false), "vah264enc");
  }
  EXPECT_EQ(detect_encoder_for_backend(true), "vtenc_h264");
}

TEST_F(Detect, TheRegistryIsProbedInOrderOfPreference) {
  // x264enc is installed here; the hardware elements exist only as fakes.
  EXPECT_EQ(velko::encoder_detect::detect_gstreamer_encoder(), "x264enc");
  EXPECT_EQ(detect_encoder_for_backend(false), "x264enc");
  fake("vah264enc");
  EXPECT_EQ(detect_encoder_for_backend(false), "vah264enc");
  fake("nvv4l2h264enc");
  EXPECT_EQ(detect_encoder_for_backend(false), "nvv4l2h264enc");
  fake("nvh264enc");
  EXPECT_EQ(detect_encoder_for_backend(false), "nvh264enc");
  EXPECT_EQ(velko::encoder_detect::internal::detect_encoder_for_backend(std::nullopt, dir_ / "absent", "/usr/bin"),
            "nvh264enc");
}

TEST_F(Detect, APi5WithFfmpegOnItsPathEncodesInSoftware) {
  fake("nvh264enc");
  const fs::path pi5 = write("cpuinfo", "processor\t: 0\nModel\t\t: Raspberry Pi 5 Model B Rev 1.0\n");
  const fs::path other = write("cpuinfo-other", "Model\t\t: Raspberry Pi 4 Model B\n");
  write("bin/ffmpeg", "#!/bin/sh\n");
  fs::create_directories(dir_ / "fake-bin" / "ffmpeg");  // a directory of that name does not count
  const std::string bin = (dir_ / "bin").string();
  const std::string fake_bin = (dir_ / "fake-bin").string();
  using velko::encoder_detect::internal::detect_encoder_for_backend;
  struct Case {
    fs::path cpuinfo;
    std::optional<std::string> path;
    const char* expected;
  };
  const Case cases[] = {
      {pi5, bin + ":/usr/bin", "x264enc"},
      {pi5, fake_bin + "::" + bin, "x264enc"},  // later directories are searched too
      {pi5, fake_bin, "nvh264enc"},
      {pi5, std::nullopt, "nvh264enc"},
      {other, bin, "nvh264enc"},
      {dir_ / "unreadable", bin, "nvh264enc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuinfo.string() + " PATH=" + c.path.value_or("(unset)"));
    EXPECT_EQ(detect_encoder_for_backend(std::nullopt, c.cpuinfo, c.path), c.expected);
  }
  // The backend chosen by the caller is never overruled by the board.
  EXPECT_EQ(detect_encoder_for_backend(false, pi5, bin), "nvh264enc");
  EXPECT_EQ(detect_encoder_for_backend(true, pi5, bin), "vtenc_h264");
}

}  // namespace
}  // namespace encoder_detect_test
