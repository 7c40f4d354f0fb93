#include <velko/track_settings/video_reliability.hpp>

#include <qurel/config/codec.hpp>
#include <qurel/config/describe.hpp>

#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

namespace velko::track_settings {

namespace detail::video_reliability {

using core::json::J5Value;
using core::json::ReadError;
using qurel::config::Dialect;
using qurel::config::J5Kind;

// The words, in the order the refusal lists them, and the variant each names.
constexpr std::array<std::string_view, 7> kWords = {"legacy", "reliable", "best_effort", "mixed",
                                                    "datagram", "velko", "automatic"};
constexpr std::array<VideoReliability::Value, 7> kWordValues = {
    VideoReliability::Reliable, VideoReliability::Reliable, VideoReliability::BestEffort, VideoReliability::Mixed,
    VideoReliability::Datagram, VideoReliability::Automatic, VideoReliability::Automatic,
};

constexpr std::array<std::string_view, 5> kNames = {"Reliable", "BestEffort", "Mixed", "Datagram", "Automatic"};

std::optional<VideoReliability> of_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return VideoReliability(kWordValues[i]);
  }
  return std::nullopt;
}

ReadError strict(ReadError error) {
  error.dialect = Dialect::json;
  return error;
}

std::expected<VideoReliability, ReadError> read_word(std::string_view word, qurel::config::Position at) {
  if (auto reliability = of_word(word)) return *reliability;
  return std::unexpected(qurel::config::unknown_variant(word, kWords, at));
}

// As read_reliability, the error in the configuration reader's dialect (read_object makes it
// strict).
std::expected<VideoReliability, ReadError> read_value(const J5Value& value) {
  if (value.kind == J5Kind::string) return read_word(value.text, value.pos);
  if (value.kind != J5Kind::object) return std::unexpected(qurel::config::invalid_type(value, "enum VideoReliability"));
  if (value.members.empty()) {
    return std::unexpected(qurel::config::invalid_value("map", "map with a single key", value.pos));
  }
  const auto& member = value.members.front();
  auto reliability = read_word(member.key, member.key_pos);
  if (!reliability) return reliability;
  if (value.members.size() != 1) {
    return std::unexpected(qurel::config::invalid_value("map", "map with a single key", value.pos));
  }
  if (!member.value.is_null()) return std::unexpected(qurel::config::invalid_type(member.value, "unit"));
  return reliability;
}

std::optional<ReadError> read_required(const J5Value& value, void* out) {
  auto reliability = read_value(value);
  if (!reliability) return std::move(reliability.error());
  *static_cast<VideoReliability*>(out) = *reliability;
  return std::nullopt;
}

std::optional<ReadError> read_optional(const J5Value& value, void* out) {
  auto& slot = *static_cast<std::optional<VideoReliability>*>(out);
  if (value.is_null()) {
    slot.reset();
    return std::nullopt;
  }
  auto reliability = read_value(value);
  if (!reliability) return std::move(reliability.error());
  slot = *reliability;
  return std::nullopt;
}

}  // namespace detail::video_reliability

std::expected<VideoReliability, std::string> VideoReliability::from_str(std::string_view word) {
  if (auto reliability = detail::video_reliability::of_word(word)) return *reliability;
  return std::unexpected(fmt::format(
      "unknown video protocol '{}' — expected 'velko' (the adaptive Velko protocol) or 'reliable' / 'legacy' (default)",
      word));
}

std::string_view VideoReliability::name() const { return detail::video_reliability::kNames[value_]; }

std::expected<VideoReliability, core::json::ReadError> read_reliability(const core::json::J5Value& value) {
  auto reliability = detail::video_reliability::read_value(value);
  if (!reliability) return std::unexpected(detail::video_reliability::strict(std::move(reliability.error())));
  return reliability;
}

core::json::Field reliability_field(std::string_view key, VideoReliability& out) {
  return {key, true, &out, &detail::video_reliability::read_required};
}

core::json::Field optional_reliability_field(std::string_view key, std::optional<VideoReliability>& out) {
  return {key, false, &out, &detail::video_reliability::read_optional};
}

}  // namespace velko::track_settings
