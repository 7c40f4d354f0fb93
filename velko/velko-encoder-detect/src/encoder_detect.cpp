#include <velko/encoder_detect/encoder_detect.hpp>
#include <velko/encoder_detect/internal/board.hpp>

#include <velko/core/env.hpp>
#include <velko/core/text.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/init.hpp>

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace velko::encoder_detect {

namespace {

// Hardware encoders in order of preference: NVIDIA desktop, Jetson, VA-API, VideoToolbox.
constexpr std::array<std::string_view, 4> kHardware = {"nvh264enc", "nvv4l2h264enc", "vah264enc", "vtenc_h264"};

std::optional<std::string> override_from(const char* variable) {
  auto value = core::env_text(variable);
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string detect_gstreamer_encoder() {
  (void)gst::init();  // a failure leaves the registry empty; the lookups below then find nothing
  for (const std::string_view name : kHardware) {
    if (gst::has_factory(name)) return std::string(name);
  }
  if (gst::has_factory("x264enc")) return "x264enc";
  return "none";
}

bool internal::pi5_with_ffmpeg(const std::filesystem::path& cpuinfo, const std::optional<std::string>& path) {
  std::ifstream in(cpuinfo);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("Raspberry Pi 5") == std::string::npos || !path) return false;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / "ffmpeg", ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::string internal::detect_encoder_for_backend(std::optional<bool> backend, const std::filesystem::path& cpuinfo,
                                                 const std::optional<std::string>& path) {
  if (auto chosen = override_from("VELKO_VIDEO_ENCODER")) return *chosen;
  if (auto chosen = override_from("VELKO_ENCODER")) return *chosen;
  if (backend) return *backend ? "vtenc_h264" : detect_gstreamer_encoder();
  if (pi5_with_ffmpeg(cpuinfo, path)) return "x264enc";
  std::string probed = detect_gstreamer_encoder();
  return probed == "none" ? "vtenc_h264" : probed;
}

std::string detect_encoder_for_backend(std::optional<bool> backend) {
  return internal::detect_encoder_for_backend(backend, "/proc/cpuinfo", core::env_text("PATH"));
}

}  // namespace velko::encoder_detect
