// The link registry: the one place where a protocol name becomes link behaviour. Locator
// questions go to the kind's inspector, link-config strings come from the kinds'
// configurators, link managers are made per kind. Each link kind adds its row here.
// Thread safety: every value here is stateless; all operations may run on any thread.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/config/sections/transport_link.hpp>
#include <qurel/links/link_kind.hpp>
#include <qurel/links/link_manager_multicast_trait.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <concepts>
#include <string>
#include <unordered_map>

namespace qurel::config {
struct Config;
}  // namespace qurel::config

namespace qurel::links {

// The "tcp" kind's answers: "rel" metadata (absent: reliable), never multicast.
struct TcpLocatorInspector {
  static QResult<bool> is_reliable(const protocol::Locator& locator);
  static asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator);
};

struct LocatorInspector {
  // Errors: the classification's; the kind's inspector's (an InvalidReliability "rel"); "The
  // {kind} links are not available yet" for a kind whose link is not built.
  static QResult<bool> is_reliable(const protocol::Locator& locator);
  static asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator);
};

struct LinkConfigurations {
  std::unordered_map<LinkKind, std::string> configs;
  std::unordered_map<LinkKind, QError> errors;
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
