// UnixSockStreamLocatorInspector: the "unixsock-stream" kind's answers to the registry:
// reliable unless the locator's "rel" metadata says 0, never multicast.
// Thread safety: stateless.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::links {

struct UnixSockStreamLocatorInspector {
  // Absent "rel": true; "1": true; "0": false. Error: the InvalidReliability error of any
  // other "rel" value.
  static QResult<bool> is_reliable(const protocol::Locator& locator);
  static asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator);
};

}  // namespace qurel::links
