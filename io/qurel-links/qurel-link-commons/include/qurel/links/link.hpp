// Link: the plain descriptor of a unicast or multicast link that the layers above the
// transport keep and display instead of the link object. It owns copies of everything and
// keeps no reference to the link. Display "{src} => {dst}"; debug_string() gives the record
// with its nine fields in order.
// Thread safety: a plain value type.
#pragma once

#include <qurel/links/link_auth_id.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/priority_range.hpp>
#include <qurel/protocol/reliability.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::links {

// Only the constructors read them; their headers bring the link objects (and Asio), which
// the many readers of a descriptor do not need.
class LinkUnicast;
class LinkMulticast;

using protocol::Locator;
using protocol::PriorityRange;
using protocol::Reliability;

struct Link {
  Locator src;
  Locator dst;
  std::optional<Locator> group;
  std::uint16_t mtu;
  bool is_streamed;
  std::vector<std::string> interfaces;
  LinkAuthId auth_identifier;
  std::optional<PriorityRange> priorities;
  std::optional<Reliability> reliability;

  // Reads the primary link object; src and dst carry the negotiated values in their
  // metadata ("prio", "rel").
  static Link new_unicast(const LinkUnicast& link, std::optional<PriorityRange> priorities,
                          std::optional<Reliability> reliability);
  // group = dst; not streamed, no interfaces, no priorities or reliability.
  static Link new_multicast(const LinkMulticast& link);

  // A copy of `locator` with "rel" (when `reliability` is given) and then "prio" (when
  // `priorities` is given) written into its metadata, which stays sorted by key.
  static Locator to_patched_locator(const Locator& locator, const std::optional<PriorityRange>& priorities,
                                    std::optional<Reliability> reliability);

  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const Link&, const Link&) = default;
};

}  // namespace qurel::links

template <>
struct fmt::formatter<qurel::links::Link> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::links::Link& link, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
  }
};
