// RegionName: the configured name of a region, 1 to 32 bytes, compared by exact text.
// Thread safety: a value type.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qurel::protocol {

class RegionName {
 public:
  static constexpr std::size_t kMaxSize = 32;

  // Errors: "region names should be non-empty", "region names should be at most 32 bytes".
  static QResult<RegionName> try_from(std::string text);
  static QResult<RegionName> from_str(std::string_view text) { return try_from(std::string(text)); }

  std::string_view as_str() const { return text_; }

  friend bool operator==(const RegionName&, const RegionName&) = default;
  friend std::strong_ordering operator<=>(const RegionName&, const RegionName&) = default;

 private:
  explicit RegionName(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace qurel::protocol

template <>
struct std::hash<qurel::protocol::RegionName> {
  std::size_t operator()(const qurel::protocol::RegionName& n) const noexcept {
    return std::hash<std::string_view>()(n.as_str());
  }
};

template <>
struct fmt::formatter<qurel::protocol::RegionName> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::RegionName& n, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(n.as_str(), ctx);
  }
};
