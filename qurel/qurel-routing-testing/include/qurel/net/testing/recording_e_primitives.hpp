// RecordingEPrimitives: outgoing primitives that record a copy of every message they are
// given, answer a configurable result, and may run a callback inside each send (to prove, for
// instance, that a send happens after the routing locks were released: a callback that takes
// the tables write lock would deadlock otherwise).
// Thread safety: sends may come from any thread; the records are read under their own lock.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/push.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/routing_context.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/sync/mutex.hpp>

#include <atomic>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

namespace qurel::net::testing {

class RecordingEPrimitives : public primitives::EPrimitives {
 public:
  using Sent = std::variant<routing::RoutingContext<message::Interest>, routing::RoutingContext<message::Declare>,
                            std::pair<message::Push, protocol::Reliability>, message::Request, message::Response,
                            message::ResponseFinal>;

  explicit RecordingEPrimitives(bool result = true) : result_(result) {}

  // What every send answers from now on.
  void set_result(bool result) { result_.store(result); }
  // Runs inside every send, after the message was recorded; set before sends start.
  void set_on_send(std::function<void(const Sent&)> on_send) { on_send_ = std::move(on_send); }

  bool send_interest(routing::RoutingContext<message::Interest>& ctx) override { return record(ctx); }
  bool send_declare(routing::RoutingContext<message::Declare>& ctx) override { return record(ctx); }
  bool send_push(message::Push& msg, protocol::Reliability reliability) override {
    return record(std::make_pair(msg, reliability));
  }
  bool send_request(message::Request& msg) override { return record(msg); }
  bool send_response(message::Response& msg) override { return record(msg); }
  bool send_response_final(message::ResponseFinal& msg) override { return record(msg); }

  // Everything sent, in order.
  std::vector<Sent> sent() const { return *sent_.lock(); }
  // The declarations sent, in order.
  std::vector<routing::RoutingContext<message::Declare>> declares() const;
  std::size_t size() const { return sent_.lock()->size(); }

 private:
  bool record(Sent message) {
    sent_.lock()->push_back(message);
    if (on_send_) on_send_(message);
    return result_.load();
  }

  std::atomic<bool> result_;
  std::function<void(const Sent&)> on_send_;
  mutable sync::Mutex<std::vector<Sent>> sent_;
};

}  // namespace qurel::net::testing
