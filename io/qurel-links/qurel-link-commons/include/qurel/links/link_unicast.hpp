// LinkUnicast: the shared handle of one unicast link, in one of two shapes: a single link
// object, or a pair of a reliable primary and a best-effort secondary over one connection.
// Its identity (text forms, locators, descriptor) is always the primary's. Copying the handle
// shares the link objects; the last copy releases them.
// Thread safety: a value type; the link objects follow LinkUnicastTrait's rules.
#pragma once

#include <qurel/links/link_unicast_trait.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace qurel::links {

class LinkUnicast {
 public:
  // `link` must not be null.
  static LinkUnicast single(std::shared_ptr<LinkUnicastTrait> link);
  // Neither may be null.
  static LinkUnicast pair(std::shared_ptr<LinkUnicastTrait> primary, std::shared_ptr<LinkUnicastTrait> secondary);

  LinkUnicastTrait& primary() const { return *primary_; }
  LinkUnicastTrait* operator->() const { return primary_.get(); }
  // Null for a single link.
  const std::shared_ptr<LinkUnicastTrait>& secondary() const { return secondary_; }
  bool is_pair() const { return secondary_ != nullptr; }

  // "{src} => {dst}" with the primary's locators.
  std::string to_string() const;
  // Link { src: ..., dst: ..., mtu: ..., is_reliable: ..., is_streamed: ... }
  std::string debug_string() const;

  // The same link objects.
  friend bool operator==(const LinkUnicast& a, const LinkUnicast& b) {
    return a.primary_ == b.primary_ && a.secondary_ == b.secondary_;
  }

 private:
  LinkUnicast(std::shared_ptr<LinkUnicastTrait> primary, std::shared_ptr<LinkUnicastTrait> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  std::shared_ptr<LinkUnicastTrait> primary_;
  std::shared_ptr<LinkUnicastTrait> secondary_;
};

}  // namespace qurel::links

template <>
struct fmt::formatter<qurel::links::LinkUnicast> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::links::LinkUnicast& link, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
  }
};
