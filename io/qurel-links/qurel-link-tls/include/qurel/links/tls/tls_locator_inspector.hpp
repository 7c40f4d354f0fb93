// TlsLocatorInspector: the "tls" kind's answers to the registry's locator questions.
// Thread safety: stateless.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::links {

struct TlsLocatorInspector {
  // Reliable unless "rel" says otherwise. Error: an InvalidReliability "rel" value.
  static QResult<bool> is_reliable(const protocol::Locator& locator);
  // Never.
  static asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator);
};

}  // namespace qurel::links
