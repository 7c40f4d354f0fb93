// LinkManagerUnicastTrait: the unicast link manager of one protocol. It opens links to an
// endpoint, runs listeners whose accept tasks send every accepted link into the new-link
// channel it was created with, and reports its listeners. LinkManagerUnicast shares one.
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace qurel::links {

using protocol::EndPoint;

class LinkManagerUnicastTrait {
 public:
  virtual ~LinkManagerUnicastTrait() = default;

  // Opens a link to `endpoint` and returns it (it never travels through the channel).
  virtual asio::awaitable<QResult<LinkUnicast>> new_link(EndPoint endpoint) = 0;
  // Starts a listener; the result carries the address really bound (port 0 replaced).
  virtual asio::awaitable<QResult<Locator>> new_listener(EndPoint endpoint) = 0;
  // Stops the listener of `endpoint` (the endpoint new_listener reported).
  virtual asio::awaitable<QResult<void>> del_listener(EndPoint endpoint) = 0;
  virtual asio::awaitable<std::vector<EndPoint>> get_listeners() = 0;
  // The locators under which the running listeners can be reached.
  virtual asio::awaitable<std::vector<Locator>> get_locators() = 0;
};

using LinkManagerUnicast = std::shared_ptr<LinkManagerUnicastTrait>;

}  // namespace qurel::links
