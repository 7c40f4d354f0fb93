// EPrimitives: the interface through which messages leave a face toward its party: a local
// session (or its namespace wrapper), a transport adapter, or a test double. Every operation
// returns true when the message was accepted; the routing core does not act on a refusal.
// Declarations and interests come with their routing context (the full key expression the
// producer attached). Implementations may change the message they are given, except through
// send_push_shared.
// Thread safety: called from any thread, also concurrently; never with a routing lock held,
// except the DeclareKeyExpr of Resource::decl_key and the Interests a strategy sends at once
// (both under the tables write lock): an implementation must not take the tables lock for a
// Declare or an Interest.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/push.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/routing/routing_context.hpp>
#include <qurel/protocol/reliability.hpp>

namespace qurel::net::primitives {

class EPrimitives {
 public:
  virtual ~EPrimitives() = default;

  virtual bool send_interest(routing::RoutingContext<message::Interest>& ctx) = 0;
  virtual bool send_declare(routing::RoutingContext<message::Declare>& ctx) = 0;
  virtual bool send_push(message::Push& msg, protocol::Reliability reliability) = 0;
  // The same, with a message that other destinations receive after this one: it must not be
  // changed. An implementation that only reads the message (or copies what it keeps) overrides
  // this, and one message then serves every destination of a put; the default hands a copy to
  // send_push above. A name of its own, so that overriding one form never hides the other.
  virtual bool send_push_shared(const message::Push& msg, protocol::Reliability reliability) {
    message::Push copy = msg;
    return send_push(copy, reliability);
  }
  virtual bool send_request(message::Request& msg) = 0;
  virtual bool send_response(message::Response& msg) = 0;
  virtual bool send_response_final(message::ResponseFinal& msg) = 0;
};

}  // namespace qurel::net::primitives
