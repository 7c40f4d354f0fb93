// Region: where a face or a strategy sits relative to its node: North, Local (the node's own
// sessions) or South with an index and the role of the nodes attached there. Two regions are
// equal when their kinds are and, for South, their index and role too.
// Display "north", "local", "south:{index}:{role}" (used verbatim in admin keys); debug
// "North", "Local", "South { id: {index}, mode: {role} }".
// Thread safety: a plain value type.
#pragma once

#include <qurel/protocol/whatami.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qurel::protocol {

class Region {
 public:
  enum class Kind : std::uint8_t { North, Local, South };

  static constexpr Region north() { return Region(Kind::North, 0, WhatAmI::Router); }
  static constexpr Region local() { return Region(Kind::Local, 0, WhatAmI::Router); }
  static constexpr Region south(std::size_t index, WhatAmI role) { return Region(Kind::South, index, role); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_north() const { return kind_ == Kind::North; }
  constexpr bool is_local() const { return kind_ == Kind::Local; }
  constexpr bool is_south() const { return kind_ == Kind::South; }
  // Meaningful for South only (0 and Router otherwise).
  constexpr std::size_t index() const { return index_; }
  constexpr WhatAmI role() const { return role_; }

  std::string to_string() const;
  std::string debug_string() const;

  // North and Local hold fixed index and role, so member-wise equality is region equality.
  friend constexpr bool operator==(const Region&, const Region&) = default;

 private:
  constexpr Region(Kind kind, std::size_t index, WhatAmI role) : kind_(kind), index_(index), role_(role) {}

  Kind kind_;
  std::size_t index_;
  WhatAmI role_;
};

}  // namespace qurel::protocol

template <>
struct std::hash<qurel::protocol::Region> {
  std::size_t operator()(const qurel::protocol::Region& r) const noexcept {
    return std::hash<std::size_t>()(r.index()) * 31 + static_cast<std::size_t>(r.kind()) * 8 +
           static_cast<std::size_t>(r.role());
  }
};

template <>
struct fmt::formatter<qurel::protocol::Region> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::Region& r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};
