// TrackStatus: one progress report of a dynamic track, published by the request loop on the
// robot's "tracks/status" key as compact JSON with the members track, status, error, message,
// timestamp in that order (error and message left out when absent, never null).
// The status words, and who queues them: "starting" (the manager, once a start request is
// accepted); "waiting_for_source" and "waiting_for_keyframe" (the worker, at each wait update
// of its first-frame start-up, with a message); "running", "reconnecting" (with the reason as
// error, when there is one), "error" (with the failure's text) and "stopped" (the worker).
// Thread safety: a plain value type.
#pragma once

#include <velko/core/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velko::track_manager {

namespace status_word {
inline constexpr std::string_view starting = "starting";
inline constexpr std::string_view waiting_for_source = "waiting_for_source";
inline constexpr std::string_view waiting_for_keyframe = "waiting_for_keyframe";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view reconnecting = "reconnecting";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view stopped = "stopped";

// The words of a wait update, which are offered to the status channel without waiting (and
// dropped when it is full) rather than queued.
constexpr bool is_waiting(std::string_view word) { return word == waiting_for_source || word == waiting_for_keyframe; }
}  // namespace status_word

struct TrackStatus {
  std::string track;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::uint64_t timestamp = 0;  // ms since the Unix epoch when the record was made; 0 before it

  // A record stamped now, without a message (the producer of a waiting word sets it).
  static TrackStatus create(std::string_view track, std::string_view status, std::optional<std::string> error);

  // The compact JSON form. Errors: a JsonError when a text is not valid UTF-8.
  std::expected<std::string, core::JsonError> to_json() const;

  friend bool operator==(const TrackStatus&, const TrackStatus&) = default;
};

}  // namespace velko::track_manager
