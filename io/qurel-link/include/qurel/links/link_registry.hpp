// The link registry: the one place where a protocol name becomes link behaviour. It finds
// the kind's row in the link-kind table (LinkKindRow: each kind's library defines its own)
// and forwards: locator questions to the kind's inspector, link-config strings to the
// kinds' configurators, managers to the kind's makers. Adding a kind is adding its row to
// the table in link_registry.cpp.
// Thread safety: every value here is stateless; all operations may run on any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_kind.hpp>
#include <qurel/links/link_kind_row.hpp>
#include <qurel/links/link_manager_multicast_trait.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <span>
#include <string>
#include <unordered_map>

namespace qurel::config {
struct Config;
struct TransportLinkConf;
}  // namespace qurel::config

namespace qurel::links {

struct LinkConfigurations {
  std::unordered_map<LinkKind, std::string> configs;
  std::unordered_map<LinkKind, QError> errors;
};

// A table of link-kind rows and the lookups over it. The registry's operations below use
// builtin(); a table of other rows serves tests.
class LinkKindTable {
 public:
  // `rows` must outlive the table.
  explicit LinkKindTable(std::span<const LinkKindRow* const> rows) : rows_(rows) {}
  // A row for every link kind of this build, and for the QUIC kinds not built yet.
  static const LinkKindTable& builtin();

  // The row the locator's protocol selects: the first row of that protocol whose `selects`
  // takes the locator. Errors: "Unicast not supported for {} protocol" (the protocol as
  // written); a `selects` error as is.
  QResult<const LinkKindRow*> row_of(const protocol::Locator& locator) const;
  // The kind's row, or nullptr.
  const LinkKindRow* row_of(LinkKind kind) const;

  // Errors: row_of's; the kind's inspector's; "The {kind} links are not available yet" (of
  // kind LinkKindNotAvailable) for a row without an inspector.
  QResult<bool> is_reliable(const protocol::Locator& locator) const;
  asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator) const;
  // Each row's configurator string (or error) under its kind, in table order; rows without
  // one have no entry.
  LinkConfigurations configurations(const config::TransportLinkConf& link) const;
  // Only the endpoint's protocol is looked at. Errors: row_of's; "The {kind} links are not
  // available yet" (LinkKindNotAvailable); the maker's.
  QResult<LinkManagerUnicast> make_unicast(NewLinkSender sender, const protocol::EndPoint& endpoint) const;
  // Error: "Multicast not supported for link {kind}" for a kind without a multicast maker.
  QResult<LinkManagerMulticast> make_multicast(LinkKind kind) const;

 private:
  std::span<const LinkKindRow* const> rows_;
};

// "tcp" Tcp, "tls" Tls, "udp" Udp, "ws" Ws, "unixsock-stream" UnixsockStream. Error:
// "Unicast not supported for {} protocol" for any other protocol ("quic" included until the
// QUIC links exist).
QResult<LinkKind> link_kind_try_from(const protocol::Locator& locator);
// The endpoint's locator (its config part dropped), classified as above.
QResult<LinkKind> link_kind_try_from(const protocol::EndPoint& endpoint);

struct LocatorInspector {
  // Errors: the classification's; the kind's inspector's (an InvalidReliability "rel"); "The
  // {kind} links are not available yet" for a kind whose link is not built.
  static QResult<bool> is_reliable(const protocol::Locator& locator);
  static asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator);
};

struct LinkConfigurator {
  // Each configurator's string (or error) under its kind; kinds without one have no entry.
  static LinkConfigurations configurations(const config::TransportLinkConf& link);
  // The same, from the tree's transport/link section. A template only so that a braced
  // `configurations({})` still names the link-section form.
  template <std::same_as<config::Config> C>
  static LinkConfigurations configurations(const C& config) { return configurations(config.transport.link); }
};

struct LinkManagerBuilderUnicast {
  // A new manager of the endpoint's kind, created with `sender`; only the protocol is looked
  // at. Errors: the classification's; "The {kind} links are not available yet".
  static QResult<LinkManagerUnicast> make(NewLinkSender sender, const protocol::EndPoint& endpoint);
};

struct LinkManagerBuilderMulticast {
  // Udp gives a UDP multicast manager. Error: "Multicast not supported for link {kind}" for
  // every other kind.
  static QResult<LinkManagerMulticast> make(LinkKind kind);
};

}  // namespace qurel::links
