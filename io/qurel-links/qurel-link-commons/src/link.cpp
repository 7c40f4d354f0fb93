#include <qurel/links/link.hpp>
#include <qurel/links/link_multicast.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/protocol/optional_debug.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

namespace qurel::links {

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", items[i]);
  }
  return out + "]";
}

}  // namespace

LinkUnicast LinkUnicast::single(std::shared_ptr<LinkUnicastTrait> link) {
  QUREL_ASSERT(link != nullptr, "a unicast link handle holds a link object");
  return LinkUnicast(std::move(link), nullptr);
}

LinkUnicast LinkUnicast::pair(std::shared_ptr<LinkUnicastTrait> primary, std::shared_ptr<LinkUnicastTrait> secondary) {
  QUREL_ASSERT(primary != nullptr && secondary != nullptr, "a link pair holds two link objects");
  return LinkUnicast(std::move(primary), std::move(secondary));
}

std::string LinkUnicast::to_string() const {
  return fmt::format("{} => {}", primary_->get_src(), primary_->get_dst());
}

std::string LinkUnicast::debug_string() const {
  return fmt::format("Link {{ src: {}, dst: {}, mtu: {}, is_reliable: {}, is_streamed: {} }}", primary_->get_src(),
                     primary_->get_dst(), primary_->get_mtu(), primary_->is_reliable(), primary_->is_streamed());
}

LinkMulticast::LinkMulticast(std::shared_ptr<LinkMulticastTrait> link) : link_(std::move(link)) {
  QUREL_ASSERT(link_ != nullptr, "a multicast link handle holds a link object");
}

std::string LinkMulticast::to_string() const { return fmt::format("{} => {}", link_->get_src(), link_->get_dst()); }

Locator Link::to_patched_locator(const Locator& locator, const std::optional<PriorityRange>& priorities,
                                 std::optional<Reliability> reliability) {
  Locator patched = locator;
  if (reliability) {
    const QResult<void> done = patched.metadata_mut().insert("rel", protocol::reliability_to_str(*reliability));
    QUREL_ASSERT(done.has_value(), "adding `reliability` to Locator metadata should not fail");
  }
  if (priorities) {
    const QResult<void> done = patched.metadata_mut().insert("prio", fmt::format("{}", *priorities));
    QUREL_ASSERT(done.has_value(), "adding `priorities` to Locator metadata should not fail");
  }
  return patched;
}

Link Link::new_unicast(const LinkUnicast& link, std::optional<PriorityRange> priorities,
                       std::optional<Reliability> reliability) {
  const LinkUnicastTrait& primary = link.primary();
  Locator src = to_patched_locator(primary.get_src(), priorities, reliability);
  Locator dst = to_patched_locator(primary.get_dst(), priorities, reliability);
  return Link{
      .src = std::move(src),
      .dst = std::move(dst),
      .group = std::nullopt,
      .mtu = primary.get_mtu(),
      .is_streamed = primary.is_streamed(),
      .interfaces = primary.get_interface_names(),
      .auth_identifier = primary.get_auth_id(),
      .priorities = priorities,
      .reliability = reliability,
  };
}

Link Link::new_multicast(const LinkMulticast& link) {
  const LinkMulticastTrait& object = link.get();
  return Link{
      .src = object.get_src(),
      .dst = object.get_dst(),
      .group = object.get_dst(),
      .mtu = object.get_mtu(),
      .is_streamed = false,
      .interfaces = {},
      .auth_identifier = object.get_auth_id(),
      .priorities = std::nullopt,
      .reliability = std::nullopt,
  };
}

std::string Link::to_string() const { return fmt::format("{} => {}", src, dst); }

std::string Link::debug_string() const {
  return fmt::format(
      "Link {{ src: {}, dst: {}, group: {}, mtu: {}, is_streamed: {}, interfaces: {}, auth_identifier: {}, "
      "priorities: {}, reliability: {} }}",
      src, dst, protocol::optional_debug(group), mtu, is_streamed, quoted_list(interfaces), auth_identifier,
      protocol::optional_debug(priorities), protocol::optional_debug(reliability));
}

}  // namespace qurel::links
