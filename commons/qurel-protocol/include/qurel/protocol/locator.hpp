// Locator: an endpoint without config, "<protocol>/<address>[?<metadata>]", owned as one
// text. Equality, hashing and display use the text, which travels verbatim on the wire and
// in admin records.
// Thread safety: a value type.
#pragma once

#include <qurel/protocol/endpoint.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <compare>
#include <functional>
#include <string>
#include <string_view>

namespace qurel::protocol {

class Locator {
 public:
  // Errors: "Locators must be of the form <protocol>/<address>[?<metadata>]" for a text of
  // the wrong shape (a "#" included); the endpoint's "Endpoint too big" error.
  static QResult<Locator> from_str(std::string_view text);
  static QResult<Locator> try_from(std::string text);
  // Fails as EndPoint::create does; the metadata may not hold "#".
  static QResult<Locator> create(std::string_view protocol, std::string_view address, std::string_view metadata);

  // Views into this locator's text: valid while it lives and is not modified.
  std::string_view protocol() const { return endpoint_.protocol(); }
  std::string_view address() const { return endpoint_.address(); }
  Parameters metadata() const { return endpoint_.metadata(); }
  std::string_view as_str() const { return endpoint_.as_str(); }

  MetadataMut metadata_mut() { return MetadataMut(endpoint_); }

  // The same address as an endpoint with an empty config.
  EndPoint to_endpoint() const { return endpoint_; }

  friend bool operator==(const Locator& a, const Locator& b) = default;
  friend std::strong_ordering operator<=>(const Locator& a, const Locator& b) = default;

 private:
  friend class EndPoint;
  explicit Locator(EndPoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Never has a config part.
  EndPoint endpoint_;
};

}  // namespace qurel::protocol

template <>
struct std::hash<qurel::protocol::Locator> {
  std::size_t operator()(const qurel::protocol::Locator& l) const noexcept {
    return std::hash<std::string_view>()(l.as_str());
  }
};

template <>
struct fmt::formatter<qurel::protocol::Locator> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::Locator& l, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(l.as_str(), ctx);
  }
};
