#include <velko/track_manager/track_status.hpp>

#include <velko/core/json_write.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

namespace velko::track_manager {

TrackStatus TrackStatus::create(std::string_view track, std::string_view status, std::optional<std::string> error) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return TrackStatus{
      .track = std::string(track),
      .status = std::string(status),
      .error = std::move(error),
      .message = std::nullopt,
      .timestamp = ms > 0 ? static_cast<std::uint64_t>(ms) : 0,
  };
}

std::expected<std::string, core::JsonError> TrackStatus::to_json() const {
  nlohmann::ordered_json doc;
  doc["track"] = track;
  doc["status"] = status;
  if (error) doc["error"] = *error;
  if (message) doc["message"] = *message;
  doc["timestamp"] = timestamp;
  return core::json::write(doc);
}

}  // namespace velko::track_manager
