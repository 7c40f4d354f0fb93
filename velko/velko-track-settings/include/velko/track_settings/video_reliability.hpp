// VideoReliability: how a video track publishes its frames, in this order: Reliable (whole
// frames on a reliable publisher; the default, also for an absent setting), BestEffort (whole
// frames, best effort), Mixed (whole frames: P-frames best effort, keyframes and NACK replies
// reliable), Datagram (datagram chunks with ARQ and repair coding), Automatic (datagram chunks
// whose wire mode the wire-mode supervisor switches). The variants from Datagram up go to the
// chunked publisher: is_chunked().
// Words: "reliable" and "legacy" are Reliable, "best_effort", "mixed", "datagram", and "velko"
// and "automatic" are Automatic; compared exactly (case-sensitive).
// Debug text ("{}"): the variant name.
// Thread safety: a plain value type; pure functions.
#pragma once

#include <velko/core/strict_json.hpp>

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velko::track_settings {

class VideoReliability {
 public:
  enum Value : std::uint8_t { Reliable = 0, BestEffort = 1, Mixed = 2, Datagram = 3, Automatic = 4 };

  constexpr VideoReliability(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): a value of the enumeration
  constexpr operator Value() const { return value_; }         // NOLINT(google-explicit-constructor): switch and compare

  // The variant a word names. Errors: "unknown video protocol '{}' — expected 'velko' (the
  // adaptive Velko protocol) or 'reliable' / 'legacy' (default)" with the word.
  static std::expected<VideoReliability, std::string> from_str(std::string_view word);

  // Published as datagram chunks (Datagram, Automatic) rather than whole frames.
  constexpr bool is_chunked() const { return value_ >= Datagram; }

  std::string_view name() const;

 private:
  Value value_;
};

// Reads a JSON value: a string holding one of the words, or an object whose only member is a
// word with the value null. Errors, placed at the value (the key, for an object's unknown word)
// and shown with " at line {l} column {c}": "unknown variant `{word}`, expected one of `legacy`,
// `reliable`, `best_effort`, `mixed`, `datagram`, `velko`, `automatic`"; "invalid type: {found},
// expected enum VideoReliability" for another JSON type; "invalid type: {found}, expected unit"
// for a word's non-null value; "invalid value: map, expected map with a single key" for an
// object of known words but not one member.
std::expected<VideoReliability, core::json::ReadError> read_reliability(const core::json::J5Value& value);

// The member `key` of a record read with core::json::read_object: required, or optional with
// null read as none. `out` must outlive the read.
core::json::Field reliability_field(std::string_view key, VideoReliability& out);
core::json::Field optional_reliability_field(std::string_view key, std::optional<VideoReliability>& out);

}  // namespace velko::track_settings

template <>
struct fmt::formatter<velko::track_settings::VideoReliability> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(velko::track_settings::VideoReliability reliability, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", reliability.name());
  }
};
