#include <qurel/net/primitives/demux.hpp>

#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/internal/dummy.hpp>
#include <qurel/net/primitives/mux.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include "primitives/adapter_context.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>
#include <variant>

namespace qurel::net::primitives {

namespace detail::demux {

constexpr const char* kTarget = "qurel::net::primitives::demux";

const log::Target& target() {
  static const log::Target handle{kTarget};
  return handle;
}

// A refused incoming Request is answered with its final reply and a refused Interest with a
// DeclareFinal, out of the same face, so that the peer does not wait for them.
void on_refusal(message::NetworkMessage& msg, const routing::Face& face) {
  if (const auto* request = std::get_if<message::Request>(&msg.body)) {
    message::ResponseFinal final_reply{.rid = request->id, .ext_qos = request->ext_qos, .ext_tstamp = std::nullopt};
    face.state->primitives->send_response_final(final_reply);
  } else if (const auto* interest = std::get_if<message::Interest>(&msg.body)) {
    routing::RoutingContext<message::Declare> final_decl(message::Declare{
        .interest_id = interest->id,
        .ext_qos = message::QoSType::declare(),
        .ext_tstamp = std::nullopt,
        .ext_nodeid = message::NodeIdType{},
        .body = message::DeclareFinal{},
    });
    face.state->primitives->send_declare(final_decl);
  }
}

}  // namespace detail::demux

namespace dd = detail::demux;

DeMux::DeMux(routing::Face face, std::optional<transport::TransportUnicast> transport, routing::IngressSlot ingress)
    : face_(std::move(face)),
      transport_(std::move(transport)),
      ingress_(std::move(ingress)),
      qid_([&] { return face_.tables->tables.read(routing::kTablesLockPoisoned)->data.qid; }()) {}

QResult<void> DeMux::handle_message(message::NetworkMessage msg) { return handle_owned(std::move(msg)); }

QResult<void> DeMux::handle_owned(message::NetworkMessage&& msg) {
  std::optional<log::Span> span;
  if (dd::target().enabled(log::Level::debug)) {
    span.emplace("demux", std::initializer_list<log::SpanField>{{"qid", fmt::format("{}", qid_)},
                                                                {"src", face_.state->to_string()}});
  }
  if (ingress_) {
    if (auto chain = ingress_->load(std::memory_order_acquire)) {
      message::NetworkMessageMut view(msg);
      detail::AdapterContext ctx(&face_, detail::AdapterContext::Direction::Incoming, *chain, ingress_memo_);
      if (!chain->intercept(view, ctx)) {
        dd::on_refusal(msg, face_);
        return {};
      }
    }
  }
  if (auto* oam = std::get_if<message::Oam>(&msg.body)) return handle_oam(*oam);
  deliver(face_, msg);
  return {};
}

void deliver(Primitives& to, message::NetworkMessage& msg) {
  struct Deliver {
    Primitives& to;
    protocol::Reliability reliability;
    void operator()(message::Push& m) const { to.send_push_consume(m, reliability, true); }
    void operator()(message::Request& m) const { to.send_request(m); }
    void operator()(message::Response& m) const { to.send_response(m); }
    void operator()(message::ResponseFinal& m) const { to.send_response_final(m); }
    void operator()(message::Interest& m) const { to.send_interest(m); }
    void operator()(message::Declare& m) const { to.send_declare(m); }
    void operator()(message::Oam&) const {}
  };
  std::visit(Deliver{to, msg.reliability}, msg.body);
}

QResult<void> DeMux::handle_oam(message::Oam& oam) {
  if (!transport_) return std::unexpected(QERR("Received network OAM from face w/o transport"));
  routing::DeclarationSink sink;
  QResult<void> result;
  {
    auto ctrl = face_.tables->ctrl_lock.lock(routing::kCtrlLockPoisoned);
    auto tables = face_.tables->tables.write(routing::kTablesLockPoisoned);
    QUREL_ASSERT(tables->hats.contains(face_.state->region), "face region should have a corresponding hat");
    auto split = tables->hats.partition_mut(face_.state->region);
    QUREL_ASSERT(split.has_value(), "face region should have a corresponding hat");
    routing::DispatchContext ctx{face_.tables, tables->data, face_.state, sink, *ctrl};
    result = split->own->handle_oam(ctx, oam, split->others);
  }
  if (!result) {
    sink.clear();
    return result;
  }
  sink.deliver();
  return {};
}

void DeMux::closed() { face_.send_close(); }

QResult<std::shared_ptr<DeMux>> attach_unicast_transport(routing::Gateway& gateway,
                                                         const transport::TransportUnicast& transport,
                                                         const routing::Region& region, protocol::Bound bound) {
  routing::IngressSlot ingress = routing::make_ingress_slot();
  auto mux = std::make_shared<Mux>(transport);
  QResult<routing::Face> face = gateway.new_transport_unicast(transport, region, bound, mux, ingress);
  if (!face) return std::unexpected(std::move(face).error());
  mux->set_face(face->downgrade());
  return std::make_shared<DeMux>(std::move(*face), transport, std::move(ingress));
}

QResult<routing::Face> attach_multicast_group(routing::Gateway& gateway, const transport::TransportMulticast& group,
                                              const routing::Region& region) {
  auto mux = std::make_shared<McastMux>(group);
  QResult<routing::Face> face = gateway.new_transport_multicast(group, region, mux);
  if (!face) return std::unexpected(std::move(face).error());
  mux->set_face(*face);
  return face;
}

std::shared_ptr<DeMux> attach_multicast_peer(routing::Gateway& gateway, const protocol::QurelIdProto& qid,
                                             protocol::WhatAmI whatami, const routing::Region& region,
                                             protocol::Bound bound, const transport::TransportMulticast& group) {
  routing::IngressSlot ingress = routing::make_ingress_slot();
  routing::Face face =
      gateway.new_peer_multicast(qid, whatami, region, bound, group, std::make_shared<DummyPrimitives>(), ingress);
  return std::make_shared<DeMux>(std::move(face), std::nullopt, std::move(ingress));
}

}  // namespace qurel::net::primitives
