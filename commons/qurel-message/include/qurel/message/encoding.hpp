// Encoding (protocol form): the declared format of a payload: a 16-bit id (one of the
// predefined encodings, or 0xFFFF for a free-text encoding held in the schema) and optional
// schema bytes held as one slice. The default is id 0 without schema; messages carry an
// encoding on the wire only when it differs from the default.
// Thread safety: a value type; copies share the schema's bytes.
#pragma once

#include <qurel/buffers/qslice.hpp>

#include <cstdint>
#include <optional>

namespace qurel::message {

struct Encoding {
  static constexpr std::uint16_t kDefaultId = 0;
  // The id of an encoding given by free text (the text is the schema).
  static constexpr std::uint16_t kCustomId = 0xFFFF;

  std::uint16_t id = kDefaultId;
  std::optional<buffers::QSlice> schema;

  bool is_default() const { return id == kDefaultId && !schema.has_value(); }

  friend bool operator==(const Encoding&, const Encoding&) = default;
};

}  // namespace qurel::message
