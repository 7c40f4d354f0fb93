// LinkKindRow: one row of the link-kind table, all the registry knows of a kind. The kind's
// own library defines its row (kTcpLinkKindRow in qurel/links/tcp/tcp_link_kind_row.hpp, ...);
// the registry lists the rows and looks one up. An operation left empty is not available
// for the kind: a kind not built yet is a row with its kind alone.
// Thread safety: rows are constants; their operations are stateless and may run on any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_kind.hpp>
#include <qurel/links/link_manager_multicast_trait.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qurel::config {
struct TransportLinkConf;
}  // namespace qurel::config

namespace qurel::links {

struct LinkKindRow {
  LinkKind kind;
  // The locator protocol that selects the kind (exact, case-sensitive); empty: none does.
  std::string_view protocol = {};
  // For kinds that share a protocol: whether this row takes the locator, asked in table
  // order; its error is the classification's. Empty: the row takes every locator of its
  // protocol.
  QResult<bool> (*selects)(const protocol::Locator& locator) = nullptr;
  // The kind's answers to the two locator questions.
  QResult<bool> (*is_reliable)(const protocol::Locator& locator) = nullptr;
  asio::awaitable<QResult<bool>> (*is_multicast)(protocol::Locator locator) = nullptr;
  // A new unicast manager that sends accepted links into `sender`.
  QResult<LinkManagerUnicast> (*make_unicast)(NewLinkSender sender) = nullptr;
  QResult<LinkManagerMulticast> (*make_multicast)() = nullptr;
  // The kind's link-config string, rendered from its part of the configuration's link
  // section; the kind's own errors.
  QResult<std::string> (*configure)(const config::TransportLinkConf& link) = nullptr;
};

// The `make_unicast` of a kind whose manager is made from the sender alone.
template <class Manager>
QResult<LinkManagerUnicast> make_unicast_manager(NewLinkSender sender) {
  return std::make_shared<Manager>(std::move(sender));
}

}  // namespace qurel::links
