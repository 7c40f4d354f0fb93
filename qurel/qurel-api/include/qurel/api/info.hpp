// What a session knows of its node's transports: the records info::Transport and info::Link
// (the runtime's own, re-exported), the events that carry them to listeners (TransportEvent:
// Put when a transport opened or a multicast peer joined, Delete when it closed; LinkEvent:
// Put when a link was added, Delete when it was removed), and RoutersQurelIdBuilder, the node
// ids of the routers the node has unicast transports to, in the transport manager's order.
// Thread safety: value types; the builder may be resolved on any thread.
#pragma once

#include <qurel/api/sample_kind.hpp>
#include <qurel/asio/fwd.hpp>
#include <qurel/net/runtime/info.hpp>
#include <qurel/protocol/qurel_id.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace qurel::net::runtime {
class IRuntime;
}  // namespace qurel::net::runtime

namespace qurel {

namespace info {
using net::runtime::info::Link;
using net::runtime::info::Transport;
}  // namespace info

struct TransportEvent {
  SampleKind kind = SampleKind::Put;
  info::Transport transport;
  friend bool operator==(const TransportEvent&, const TransportEvent&) = default;
};

struct LinkEvent {
  info::Link link;
  SampleKind kind = SampleKind::Put;
  friend bool operator==(const LinkEvent&, const LinkEvent&) = default;
};

// Awaiting it (co_await std::move(builder)) or wait() gives the list at once.
class RoutersQurelIdBuilder : public asio::awaitable<std::vector<protocol::QurelIdProto>> {
 public:
  explicit RoutersQurelIdBuilder(std::shared_ptr<net::runtime::IRuntime> runtime);
  RoutersQurelIdBuilder(RoutersQurelIdBuilder&&) noexcept = default;
  ~RoutersQurelIdBuilder();

  std::vector<protocol::QurelIdProto> wait() &&;

 private:
  std::shared_ptr<net::runtime::IRuntime> runtime_;
};

}  // namespace qurel
