// EndPoint: a link address "<protocol>/<address>[?<metadata>][#<config>]", owned as one
// text. The protocol is non-empty and holds no "?" or "#"; the address is non-empty and runs
// from after the first "/" to the first "?" or "#" (it may hold "/", as Unix socket paths
// do); protocol, address and metadata together stay below 256 bytes. Equality and hashing
// use the full text. The display form hides the values of config keys naming a private key.
// Thread safety: a value type.
#pragma once

#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::protocol {

class EndPoint;
class Locator;

// Writes into the metadata of one endpoint or locator. Borrows it: use it at once.
class MetadataMut {
 public:
  explicit MetadataMut(EndPoint& endpoint) : endpoint_(endpoint) {}

  // Sets `key` to `value` (an earlier value of the key is replaced) and rewrites the
  // metadata sorted by key, then value. Error (the endpoint unchanged): the result is not a
  // valid endpoint (too big, or a key or value holding "#").
  QResult<void> insert(std::string_view key, std::string_view value);

 private:
  EndPoint& endpoint_;
};

class EndPoint {
 public:
  // Largest size of protocol + address + metadata.
  static constexpr std::size_t kMaxSize = 255;

  // Errors: "Endpoints must be of the form <protocol>/<address>[?<metadata>][#<config>]"
  // for a text of the wrong shape; "Endpoint too big: {} bytes. Max: {} bytes. " when
  // protocol, address and metadata reach 256 bytes. The text is kept as given.
  static QResult<EndPoint> from_str(std::string_view text);
  static QResult<EndPoint> try_from(std::string text);

  // Joins the parts with "/", "?" and "#", leaving out an empty metadata or config with its
  // separator. Fails as from_str does, and also when a part holds a separator that would
  // move the boundaries (the parts read back must be the parts given).
  static QResult<EndPoint> create(std::string_view protocol, std::string_view address, std::string_view metadata,
                                  std::string_view config);

  // Views into this endpoint's text: valid while it lives and is not modified.
  std::string_view protocol() const { return std::string_view(text_).substr(0, proto_end_); }
  std::string_view address() const {
    return std::string_view(text_).substr(proto_end_ + 1, addr_end_ - proto_end_ - 1);
  }
  Parameters metadata() const;
  Parameters config() const;
  std::string_view as_str() const { return text_; }

  MetadataMut metadata_mut() { return MetadataMut(*this); }

  // The text without "#config".
  Locator to_locator() const;

  // The display form: the text with the values of config keys containing "private_key"
  // replaced by "***", so that logs never show a key.
  std::string to_redacted_string() const;

  friend bool operator==(const EndPoint& a, const EndPoint& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const EndPoint& a, const EndPoint& b) { return a.text_ <=> b.text_; }

 private:
  friend class Locator;
  friend class MetadataMut;
  // Finds the part boundaries; nothing for a text of the wrong shape. No size check.
  static std::optional<EndPoint> split(std::string text);
  static QResult<void> check_size(std::size_t size);
  // The parts as written, trailing ";" kept.
  std::string_view raw_metadata() const;
  std::string_view raw_config() const;

  EndPoint(std::string text, std::size_t proto_end, std::size_t addr_end, std::size_t meta_end)
      : text_(std::move(text)), proto_end_(proto_end), addr_end_(addr_end), meta_end_(meta_end) {}

  std::string text_;
  // Index of the first "/"; of the "?" or "#" ending the address (or the size); of the "#"
  // (or the size).
  std::size_t proto_end_;
  std::size_t addr_end_;
  std::size_t meta_end_;
};

}  // namespace qurel::protocol

template <>
struct std::hash<qurel::protocol::EndPoint> {
  std::size_t operator()(const qurel::protocol::EndPoint& e) const noexcept {
    return std::hash<std::string_view>()(e.as_str());
  }
};

template <>
struct fmt::formatter<qurel::protocol::EndPoint> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::EndPoint& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_redacted_string(), ctx);
  }
};
