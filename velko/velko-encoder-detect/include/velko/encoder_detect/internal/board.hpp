// The pieces of encoder detection that read the host, with the host as parameters, so that the
// library's tests can give a board and a PATH of their own.
// Thread safety: pure functions of their arguments and the files they name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velko::encoder_detect::internal {

// Whether `cpuinfo` can be read and names a "Raspberry Pi 5", and a directory of `path` (a
// PATH value, ':'-separated) holds a regular file named "ffmpeg".
bool pi5_with_ffmpeg(const std::filesystem::path& cpuinfo, const std::optional<std::string>& path);

// detect_encoder_for_backend with the board file and the PATH value given.
std::string detect_encoder_for_backend(std::optional<bool> backend, const std::filesystem::path& cpuinfo,
                                       const std::optional<std::string>& path);

}  // namespace velko::encoder_detect::internal
