#include <qurel/net/primitives/mux.hpp>

#include <qurel/log/log.hpp>
#include <qurel/net/routing/interceptor/chain.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/task/cancellation_token.hpp>

#include "primitives/adapter_context.hpp"

#include <utility>

namespace qurel::net::primitives {

namespace detail::mux {

constexpr const char* kTarget = "qurel::net::primitives::mux";

// What a refused outgoing message does, given the adapter's face (none: unset or gone).
void on_refusal(const message::NetworkMessage& msg, const std::optional<routing::Face>& face) {
  if (const auto* request = std::get_if<message::Request>(&msg.body)) {
    if (!face) {
      QLOG(error, kTarget, "Uninitialized multiplexer!");
      return;
    }
    // The querier's pending query ends as if the peer had answered it.
    message::ResponseFinal final_reply{.rid = request->id, .ext_qos = request->ext_qos, .ext_tstamp = std::nullopt};
    routing::Face(*face).send_response_final(final_reply);
  } else if (const auto* interest = std::get_if<message::Interest>(&msg.body)) {
    if (!face) return;
    // Interests leave through a declaration sink's delivery, with no routing lock held: the
    // pending current interests are read under the control mutex that guards them.
    auto ctrl = face->tables->ctrl_lock.lock(routing::kCtrlLockPoisoned);
    auto& pending = face->state->pending_current_interests;
    if (auto it = pending.find(interest->id); it != pending.end() && it->second.termination_token) {
      it->second.termination_token->cancel();
    }
  }
}

}  // namespace detail::mux

namespace dm = detail::mux;

bool Mux::set_face(routing::WeakFace face) {
  if (claimed_.test_and_set(std::memory_order_acq_rel)) return false;
  face_ = std::move(face);
  face_ready_.store(true, std::memory_order_release);
  return true;
}

std::optional<routing::Face> Mux::face() const {
  if (!face_ready_.load(std::memory_order_acquire)) return std::nullopt;
  return face_.upgrade();
}

bool McastMux::set_face(routing::Face face) {
  if (claimed_.test_and_set(std::memory_order_acq_rel)) return false;
  face_.store(std::make_shared<const routing::Face>(std::move(face)), std::memory_order_release);
  return true;
}

std::optional<routing::Face> McastMux::face() const {
  std::shared_ptr<const routing::Face> face = face_.load(std::memory_order_acquire);
  if (!face) return std::nullopt;
  return *face;
}

void McastMux::clear_face() {
  claimed_.test_and_set(std::memory_order_acq_rel);
  face_.store(nullptr, std::memory_order_release);
}

bool OutgoingAdapter::send(message::NetworkMessage& msg, const std::optional<std::string>* routed_expr) {
  std::shared_ptr<const routing::interceptor::InterceptorsChain> chain = egress_.load(std::memory_order_acquire);
  if (chain) {
    message::NetworkMessageMut view(msg);
    bool passed;
    std::optional<routing::Face> held;
    if (routed_expr != nullptr) {
      detail::RoutedContext ctx(*routed_expr);
      passed = chain->intercept(view, ctx);
    } else {
      held = face();
      detail::AdapterContext ctx(held ? &*held : nullptr, detail::AdapterContext::Direction::Outgoing, *chain);
      passed = chain->intercept(view, ctx);
    }
    if (!passed) {
      dm::on_refusal(msg, routed_expr != nullptr ? face() : held);
      return false;
    }
  }
  // A closed transport or a transmission error is a quiet false.
  const QResult<bool> queued = schedule(msg);
  return queued.has_value() && *queued;
}

bool OutgoingAdapter::send_interest(routing::RoutingContext<message::Interest>& ctx) {
  message::NetworkMessage msg(std::move(ctx.msg));
  return send(msg, &ctx.full_expr);
}
bool OutgoingAdapter::send_declare(routing::RoutingContext<message::Declare>& ctx) {
  message::NetworkMessage msg(std::move(ctx.msg));
  return send(msg, &ctx.full_expr);
}
bool OutgoingAdapter::send_push(message::Push& msg, protocol::Reliability reliability) {
  message::NetworkMessage out(std::move(msg), reliability);
  return send(out, nullptr);
}
bool OutgoingAdapter::send_request(message::Request& msg) {
  message::NetworkMessage out(std::move(msg));
  return send(out, nullptr);
}
bool OutgoingAdapter::send_response(message::Response& msg) {
  message::NetworkMessage out(std::move(msg));
  return send(out, nullptr);
}
bool OutgoingAdapter::send_response_final(message::ResponseFinal& msg) {
  message::NetworkMessage out(std::move(msg));
  return send(out, nullptr);
}

}  // namespace qurel::net::primitives
