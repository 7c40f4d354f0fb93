// Primitives: the interface through which messages enter a face: implemented by the routing
// face, the namespace wrapper and the session. None of its operations returns a value; what
// routing cannot handle it logs and drops. Whether the holder is a routing face is asked with
// dynamic_cast.
// Thread safety: called from any thread, also concurrently (a transport's reading thread, a
// session's caller), never with a routing lock held.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/push.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/protocol/reliability.hpp>

namespace qurel::net::primitives {

class Primitives {
 public:
  virtual ~Primitives() = default;

  virtual void send_interest(message::Interest& msg) = 0;
  virtual void send_declare(message::Declare& msg) = 0;
  // consume: true lets routing move the message on instead of copying it.
  virtual void send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) = 0;
  // The same as send_push_consume with consume true.
  virtual void send_push(message::Push& msg, protocol::Reliability reliability) {
    send_push_consume(msg, reliability, true);
  }
  virtual void send_request(message::Request& msg) = 0;
  virtual void send_response(message::Response& msg) = 0;
  virtual void send_response_final(message::ResponseFinal& msg) = 0;
  virtual void send_close() = 0;
};

}  // namespace qurel::net::primitives
