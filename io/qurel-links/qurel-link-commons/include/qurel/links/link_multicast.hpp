// LinkMulticast: the shared handle of one multicast link object. Display "{src} => {dst}".
// Thread safety: a value type; the link object follows LinkMulticastTrait's rules.
#pragma once

#include <qurel/links/link_multicast_trait.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace qurel::links {

class LinkMulticast {
 public:
  // `link` must not be null.
  explicit LinkMulticast(std::shared_ptr<LinkMulticastTrait> link);

  LinkMulticastTrait& get() const { return *link_; }
  LinkMulticastTrait* operator->() const { return link_.get(); }

  std::string to_string() const;

  friend bool operator==(const LinkMulticast& a, const LinkMulticast& b) { return a.link_ == b.link_; }

 private:
  std::shared_ptr<LinkMulticastTrait> link_;
};

}  // namespace qurel::links

template <>
struct fmt::formatter<qurel::links::LinkMulticast> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::links::LinkMulticast& link, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(link.to_string(), ctx);
  }
};
