// QuicDatagramLocatorInspector: the best-effort "quic" kind's answers to the registry's
// locator questions.
// Thread safety: stateless.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::links {

struct QuicDatagramLocatorInspector {
  // Reliable only when "rel" says so: a locator without it is best effort. Error: an
  // InvalidReliability "rel" value.
  static QResult<bool> is_reliable(const protocol::Locator& locator);
  // Never.
  static asio::awaitable<QResult<bool>> is_multicast(protocol::Locator locator);
};

}  // namespace qurel::links
