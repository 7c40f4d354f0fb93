#include <qurel/net/primitives/mux.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/task_controller.hpp>

#include "primitives/adapter_context.hpp"

#include <utility>

namespace qurel::net::primitives {

namespace detail::mux {

constexpr const char* kTarget = "qurel::net::primitives::mux";

// Cancels the termination token of the current interest pending on `face` under `id`, if
// any: its clean-up task then ends it without the timeout's warning.
asio::awaitable<void> end_refused_interest(std::shared_ptr<routing::TablesLock> tables,
                                          std::shared_ptr<routing::FaceState> face, message::InterestId id) {
  auto ctrl = tables->ctrl_lock.lock(routing::kCtrlLockPoisoned);
  routing::PendingCurrentInterest* pending = ctrl->find(face->id, id);
  if (pending != nullptr && pending->termination_token) pending->termination_token->cancel();
  co_return;
}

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
    // The pending entry is read under the control mutex, which the sender may hold (interests
    // leave from a declaration sink's delivery, with no lock held, but a sender that holds it
    // must not deadlock here): a task of the face looks it up.
    face->state->task_controller->spawn_with_rt(
        runtime::QRuntime::Net, end_refused_interest(face->tables, face->state, interest->id));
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
      detail::AdapterContext ctx(held ? &*held : nullptr, detail::AdapterContext::Direction::Outgoing, *chain,
                                 egress_memo_);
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
