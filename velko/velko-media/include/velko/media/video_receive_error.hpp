// video_receive::VideoReceiveError: the error of every video receiver operation. Its display
// text is the carried text (Timeout carries none and shows "timed out waiting for a video
// frame"); the Python layer maps Timeout to its timeout exception, the rest to runtime errors.
// Thread safety: a plain value.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace velko::media::video_receive {

struct VideoReceiveError {
  enum class Kind { Timeout, Closed, InvalidOptions, OpenFailed, CloseFailed };
  Kind kind;
  std::string text;

  static VideoReceiveError timeout() { return {Kind::Timeout, {}}; }
  static VideoReceiveError closed(std::string text) { return {Kind::Closed, std::move(text)}; }
  static VideoReceiveError invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  static VideoReceiveError open_failed(std::string text) { return {Kind::OpenFailed, std::move(text)}; }
  static VideoReceiveError close_failed(std::string text) { return {Kind::CloseFailed, std::move(text)}; }

  std::string_view display() const { return kind == Kind::Timeout ? "timed out waiting for a video frame" : text; }
  bool operator==(const VideoReceiveError&) const = default;
};

}  // namespace velko::media::video_receive

template <>
struct fmt::formatter<velko::media::video_receive::VideoReceiveError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const velko::media::video_receive::VideoReceiveError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
