// DummyPrimitives: outgoing primitives that discard everything and answer false. The face of
// a peer seen on a multicast group has them: what leaves toward the group goes through the
// group face's McastMux.
// Thread safety: stateless.
#pragma once

#include <qurel/net/primitives/e_primitives.hpp>

namespace qurel::net::primitives {

class DummyPrimitives final : public EPrimitives {
 public:
  bool send_interest(routing::RoutingContext<message::Interest>&) override { return false; }
  bool send_declare(routing::RoutingContext<message::Declare>&) override { return false; }
  bool send_push(message::Push&, protocol::Reliability) override { return false; }
  bool send_request(message::Request&) override { return false; }
  bool send_response(message::Response&) override { return false; }
  bool send_response_final(message::ResponseFinal&) override { return false; }
};

}  // namespace qurel::net::primitives
