// UdpLocatorInspector: the "udp" kind's answers to the registry's locator questions.
// Thread safety: stateless.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::links {

struct UdpLocatorInspector {
  // The "rel" metadata: absent or "0" best effort (false), "1" reliable. Error: the
  // InvalidReliability error of any other value.
  static QResult<bool> is_reliable(const protocol::Locator& locator);
  // True when the address resolves to at least one multicast address (IPv4 224.0.0.0/4,
  // IPv6 ff00::/8). Error: the resolver's.
  static asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator);
};

}  // namespace qurel::links
