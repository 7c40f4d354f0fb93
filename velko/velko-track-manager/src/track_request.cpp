#include <velko/track_manager/track_request.hpp>

#include <qurel/config/describe.hpp>

#include <fmt/format.h>

#include <utility>

namespace velko::track_manager {

namespace detail::track_request {

using core::json::Field;
using core::json::J5Value;
using core::json::ReadError;
using qurel::config::Dialect;
using qurel::config::J5Kind;

ReadError strict(ReadError error) {
  error.dialect = Dialect::json;
  return error;
}

std::optional<ReadError> read_texts(const J5Value& value, void* out) {
  auto& slot = *static_cast<std::optional<std::vector<std::string>>*>(out);
  if (value.is_null()) {
    slot.reset();
    return std::nullopt;
  }
  if (value.kind != J5Kind::array) return qurel::config::invalid_type(value, "a sequence");
  std::vector<std::string> texts;
  texts.reserve(value.items.size());
  for (const J5Value& item : value.items) {
    std::string text;
    if (auto error = core::json::required("", text).read(item)) return error;
    texts.push_back(std::move(text));
  }
  slot = std::move(texts);
  return std::nullopt;
}

std::optional<ReadError> read_size(const J5Value& value, void* out) {
  auto& slot = *static_cast<std::optional<std::array<std::uint32_t, 2>>*>(out);
  if (value.is_null()) {
    slot.reset();
    return std::nullopt;
  }
  if (value.kind != J5Kind::array) return qurel::config::invalid_type(value, "a tuple of size 2");
  if (value.items.size() != 2) {
    return ReadError(fmt::format("invalid length {}, expected a tuple of size 2", value.items.size()), value.pos);
  }
  std::array<std::uint32_t, 2> size{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (auto error = core::json::required("", size[i]).read(value.items[i])) return error;
  }
  slot = size;
  return std::nullopt;
}

// One table of the members, in declaration order, for both forms.
std::array<Field, TrackRequest::kFieldCount> fields(TrackRequest& r) {
  using core::json::optional;
  using core::json::required;
  return {
      required("action", r.action),
      required("name", r.name),
      optional("source_type", r.source_type),
      optional("gstreamer_pipeline", r.gstreamer_pipeline),
      optional("v4l2_device", r.v4l2_device),
      Field("v4l2_capture_resolution", false, &r.v4l2_capture_resolution, &read_size),
      optional("shm_service", r.shm_service),
      Field("stitch_sources", false, &r.stitch_sources, &read_texts),
      optional("stitch_layout", r.stitch_layout),
      optional("ros_topic", r.ros_topic),
      optional("encoder", r.encoder),
      optional("bitrate", r.bitrate),
      optional("fps", r.fps),
      optional("passthrough", r.passthrough),
      optional("stereo", r.stereo),
      optional("source_format", r.source_format),
      optional("keyframe_distance", r.keyframe_distance),
      track_settings::optional_reliability_field("reliability", r.reliability),
      optional("allow_missing", r.allow_missing),
  };
}

}  // namespace detail::track_request

std::expected<TrackRequest, core::json::ReadError> TrackRequest::from_json(std::string_view bytes) {
  using namespace detail::track_request;
  auto value = core::json::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  TrackRequest request;
  const auto table = fields(request);
  if (value->kind == J5Kind::array) {
    if (value->items.size() != kFieldCount) {
      return std::unexpected(strict(ReadError(
          fmt::format("invalid length {}, expected struct TrackRequest with {} elements", value->items.size(), kFieldCount),
          value->pos)));
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (auto error = table[i].read(value->items[i])) return std::unexpected(strict(std::move(*error)));
    }
    return request;
  }
  if (auto error = core::json::read_object(*value, "TrackRequest", table)) return std::unexpected(std::move(*error));
  return request;
}

}  // namespace velko::track_manager
