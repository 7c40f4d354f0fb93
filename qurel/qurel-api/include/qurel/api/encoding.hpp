// Encoding: the declared format of a payload: a 16-bit id naming one of the 53 predefined
// encodings (kPredefinedEncodings, the id being the position), or kCustomId for a format given
// by free text, which the schema then holds; plus optional schema bytes. The default is id 0
// (qurel/bytes) without schema. Converts to and from the wire model's encoding sharing the
// schema's bytes.
// Thread safety: a value type; copies share the schema's bytes.
#pragma once

#include <qurel/buffers/qslice.hpp>
#include <qurel/message/encoding.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qurel {

inline constexpr std::array<std::string_view, 53> kPredefinedEncodings = {
    "qurel/bytes",
    "qurel/string",
    "qurel/serialized",
    "application/octet-stream",
    "text/plain",
    "application/json",
    "text/json",
    "application/cdr",
    "application/cbor",
    "application/yaml",
    "text/yaml",
    "text/json5",
    "application/python-serialized-object",
    "application/protobuf",
    "application/java-serialized-object",
    "application/openmetrics-text",
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/bmp",
    "image/webp",
    "application/xml",
    "application/x-www-form-urlencoded",
    "text/html",
    "text/xml",
    "text/css",
    "text/javascript",
    "text/markdown",
    "text/csv",
    "application/sql",
    "application/coap-payload",
    "application/json-patch+json",
    "application/json-seq",
    "application/jsonpath",
    "application/jwt",
    "application/mp4",
    "application/soap+xml",
    "application/yang",
    "audio/aac",
    "audio/flac",
    "audio/mp4",
    "audio/ogg",
    "audio/vorbis",
    "video/h261",
    "video/h263",
    "video/h264",
    "video/h265",
    "video/h266",
    "video/mp4",
    "video/ogg",
    "video/raw",
    "video/vp8",
    "video/vp9",
};

class Encoding {
 public:
  static constexpr std::uint16_t kCustomId = message::Encoding::kCustomId;

  // qurel/bytes without schema.
  Encoding() = default;
  // The encoding `id` with `schema`.
  explicit Encoding(std::uint16_t id, std::optional<buffers::QSlice> schema = std::nullopt)
      : id_(id), schema_(std::move(schema)) {}

  // Parses "<name>[;<schema>]": a predefined name (exact, case-sensitive) gives its id and
  // the schema text when not empty; any other name gives kCustomId with the whole text as the
  // schema. The empty text gives the default.
  static Encoding from(std::string_view text);
  // The predefined encoding named `name` (no schema); nothing for any other name.
  static std::optional<Encoding> predefined(std::string_view name);

  static Encoding from_wire(message::Encoding wire) { return Encoding(wire.id, std::move(wire.schema)); }
  message::Encoding to_wire() const { return message::Encoding{id_, schema_}; }

  std::uint16_t id() const { return id_; }
  const std::optional<buffers::QSlice>& schema() const { return schema_; }
  // The predefined name of the id; nothing for kCustomId or an id outside the table.
  std::optional<std::string_view> name() const {
    if (id_ >= kPredefinedEncodings.size()) return std::nullopt;
    return kPredefinedEncodings[id_];
  }

  friend bool operator==(const Encoding&, const Encoding&) = default;

 private:
  std::uint16_t id_ = message::Encoding::kDefaultId;
  std::optional<buffers::QSlice> schema_;
};

}  // namespace qurel

// Display form, the inverse of Encoding::from: the name, then ";" and the schema when there is
// one; a custom encoding shows its schema text alone; an unknown id shows as "unknown(<id>)".
template <>
struct fmt::formatter<qurel::Encoding> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::Encoding& e, FormatContext& ctx) const {
    std::string_view schema;
    if (e.schema()) schema = {reinterpret_cast<const char*>(e.schema()->data()), e.schema()->len()};
    if (e.id() == qurel::Encoding::kCustomId) return fmt::formatter<std::string_view>::format(schema, ctx);
    const auto name = e.name() ? fmt::format("{}", *e.name()) : fmt::format("unknown({})", e.id());
    return fmt::formatter<std::string_view>::format(e.schema() ? fmt::format("{};{}", name, schema) : name, ctx);
  }
};
