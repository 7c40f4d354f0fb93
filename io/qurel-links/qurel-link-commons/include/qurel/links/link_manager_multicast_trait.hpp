// LinkManagerMulticastTrait: opens multicast links. LinkManagerMulticast shares one.
// Thread safety: new_link may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_multicast.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qurel::links {

class LinkManagerMulticastTrait {
 public:
  virtual ~LinkManagerMulticastTrait() = default;
  virtual asio::awaitable<QResult<LinkMulticast>> new_link(protocol::EndPoint endpoint) = 0;
};

using LinkManagerMulticast = std::shared_ptr<LinkManagerMulticastTrait>;

}  // namespace qurel::links
