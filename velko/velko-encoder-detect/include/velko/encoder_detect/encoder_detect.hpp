// Encoder detection: the H.264 encoder element a video track uses when its declaration says
// "auto" (and what Python's detect_encoder answers). Always a non-empty text: an element name,
// "x264enc", "vtenc_h264", or "none" when nothing usable exists. Nothing is reported as a
// failure: an unreadable file or a GStreamer that cannot start leads to the fallbacks.
// Every call reads the environment, /proc/cpuinfo and the registry afresh.
// Thread safety: any thread (the registry lookup is thread-safe).
#pragma once

#include <optional>
#include <string>

namespace velko::encoder_detect {

// The first element factory the registry has of "nvh264enc", "nvv4l2h264enc", "vah264enc",
// "vtenc_h264"; else "x264enc" when present; else "none". Initialises GStreamer first.
std::string detect_gstreamer_encoder();

// VELKO_VIDEO_ENCODER, else VELKO_ENCODER, when set and not blank (trimmed, not checked
// against the registry); else by backend: false (GStreamer pipeline) probes the registry; true
// (native pipeline) is "vtenc_h264" without touching GStreamer; absent decides: on a Raspberry
// Pi 5 with a regular file "ffmpeg" in a PATH directory "x264enc", otherwise the probe, with
// "none" made "vtenc_h264".
std::string detect_encoder_for_backend(std::optional<bool> backend);

}  // namespace velko::encoder_detect
