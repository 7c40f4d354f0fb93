// WsLocatorInspector: the registry's answers for "ws" locators: reliable unless the "rel"
// metadata says best effort; never multicast.
// Thread safety: stateless.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::links {

struct WsLocatorInspector {
  // Absent "rel": true. Error: the InvalidReliability of a "rel" other than 0 or 1.
  static QResult<bool> is_reliable(const protocol::Locator& locator);
  static asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator);
};

}  // namespace qurel::links
