#include <qurel/message/network_message.hpp>
#include <qurel/protocol/optional_debug.hpp>

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <type_traits>

namespace qurel::message {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void describe_timestamp(std::string& out, const std::optional<protocol::Timestamp>& ts) {
  if (ts) fmt::format_to(std::back_inserter(out), ", tstamp: {}", *ts);
}

void describe_push_body(std::string& out, const PushBody& body) {
  std::visit(Overloaded{[&](const Put& p) {
                          fmt::format_to(std::back_inserter(out), "Put {{ payload: {} bytes, encoding: {}{}",
                                         p.payload.len(), p.encoding.id, p.ext_shm ? ", shm" : "");
                          describe_timestamp(out, p.timestamp);
                          out += " }";
                        },
                        [&](const Del& d) {
                          out += "Del {";
                          describe_timestamp(out, d.timestamp);
                          out += " }";
                        }},
             body);
}

}  // namespace

NetworkMessageRef NetworkMessage::as_ref() const { return NetworkMessageRef(*this); }
NetworkMessageMut NetworkMessage::as_mut() { return NetworkMessageMut(*this); }

QoSType NetworkMessage::qos() const { return as_ref().qos(); }
void NetworkMessage::set_qos(QoSType qos) { as_mut().set_qos(qos); }

NetworkMessageRef::NetworkMessageRef(const NetworkMessage& msg)
    : body_(std::visit([](const auto& b) -> NetworkBodyRef { return &b; }, msg.body)),
      reliability_(msg.reliability) {}

QoSType NetworkMessageRef::qos() const {
  return std::visit([](const auto* b) { return b->ext_qos; }, body_);
}

NetworkMessage NetworkMessageRef::to_owned() const {
  return NetworkMessage{std::visit([](const auto* b) -> NetworkBody { return *b; }, body_), reliability_};
}

NetworkMessageMut::NetworkMessageMut(NetworkMessage& msg)
    : body_(std::visit([](auto& b) -> NetworkBodyMut { return &b; }, msg.body)), reliability_(&msg.reliability) {}

QoSType NetworkMessageMut::qos() const {
  return std::visit([](const auto* b) { return b->ext_qos; }, body_);
}

void NetworkMessageMut::set_qos(QoSType qos) {
  std::visit([qos](auto* b) { b->ext_qos = qos; }, body_);
}

NetworkMessageRef NetworkMessageMut::as_ref() const {
  return std::visit([this](const auto* b) { return NetworkMessageRef(*b, *reliability_); }, body_);
}

std::string to_string(const NetworkMessageRef& msg) {
  std::string out;
  auto it = std::back_inserter(out);
  std::visit(
      Overloaded{
          [&](const Push* p) {
            fmt::format_to(it, "Push {{ wire_expr: {}, qos: {:#04x}, ", p->wire_expr, p->ext_qos.as_u8());
            describe_push_body(out, p->payload);
            describe_timestamp(out, p->ext_tstamp);
            out += " }";
          },
          [&](const Request* r) {
            fmt::format_to(it, "Request {{ id: {}, wire_expr: {}, qos: {:#04x}, target: {}, parameters: \"{}\"", r->id,
                           r->wire_expr, r->ext_qos.as_u8(), r->ext_target, r->payload.parameters);
            if (r->payload.ext_body) fmt::format_to(it, ", body: {} bytes", r->payload.ext_body->payload.len());
            describe_timestamp(out, r->ext_tstamp);
            out += " }";
          },
          [&](const Response* r) {
            fmt::format_to(it, "Response {{ rid: {}, wire_expr: {}, qos: {:#04x}, ", r->rid, r->wire_expr,
                           r->ext_qos.as_u8());
            std::visit(Overloaded{[&](const Reply& reply) {
                                    out += "Reply { ";
                                    describe_push_body(out, reply.payload);
                                    out += " }";
                                  },
                                  [&](const Err& e) {
                                    fmt::format_to(it, "Err {{ payload: {} bytes }}", e.payload.len());
                                  }},
                       r->payload);
            if (r->ext_respid) fmt::format_to(it, ", respid: {}", *r->ext_respid);
            out += " }";
          },
          [&](const ResponseFinal* f) {
            fmt::format_to(it, "ResponseFinal {{ rid: {}, qos: {:#04x} }}", f->rid, f->ext_qos.as_u8());
          },
          [&](const Interest* i) {
            fmt::format_to(it, "Interest {{ id: {}, mode: {}, options: {:?}", i->id, i->mode, i->options);
            if (i->wire_expr) fmt::format_to(it, ", wire_expr: {}", *i->wire_expr);
            fmt::format_to(it, ", qos: {:#04x} }}", i->ext_qos.as_u8());
          },
          [&](const Declare* d) {
            fmt::format_to(it, "Declare {{ interest_id: {}, qos: {:#04x}, node_id: {}, ", protocol::optional_debug(d->interest_id),
                           d->ext_qos.as_u8(), d->ext_nodeid.node_id);
            std::visit(
                Overloaded{
                    [&](const DeclareKeyExpr& b) { fmt::format_to(it, "DeclareKeyExpr {{ id: {}, wire_expr: {} }}", b.id, b.wire_expr); },
                    [&](const UndeclareKeyExpr& b) { fmt::format_to(it, "UndeclareKeyExpr {{ id: {} }}", b.id); },
                    [&](const DeclareSubscriber& b) { fmt::format_to(it, "DeclareSubscriber {{ id: {}, wire_expr: {} }}", b.id, b.wire_expr); },
                    [&](const UndeclareSubscriber& b) { fmt::format_to(it, "UndeclareSubscriber {{ id: {}, ext_wire_expr: {} }}", b.id, b.ext_wire_expr); },
                    [&](const DeclareQueryable& b) {
                      fmt::format_to(it, "DeclareQueryable {{ id: {}, wire_expr: {}, complete: {}, distance: {} }}", b.id,
                                     b.wire_expr, b.ext_info.complete, b.ext_info.distance);
                    },
                    [&](const UndeclareQueryable& b) { fmt::format_to(it, "UndeclareQueryable {{ id: {}, ext_wire_expr: {} }}", b.id, b.ext_wire_expr); },
                    [&](const DeclareToken& b) { fmt::format_to(it, "DeclareToken {{ id: {}, wire_expr: {} }}", b.id, b.wire_expr); },
                    [&](const UndeclareToken& b) { fmt::format_to(it, "UndeclareToken {{ id: {}, ext_wire_expr: {} }}", b.id, b.ext_wire_expr); },
                    [&](const DeclareFinal&) { out += "DeclareFinal"; }},
                d->body);
            out += " }";
          },
          [&](const Oam* o) {
            fmt::format_to(it, "Oam {{ id: {}, qos: {:#04x}, body: ", o->id, o->ext_qos.as_u8());
            std::visit(Overloaded{[&](std::monostate) { out += "none"; },
                                  [&](std::uint64_t v) { fmt::format_to(it, "{}", v); },
                                  [&](const buffers::QBuf& b) { fmt::format_to(it, "{} bytes", b.len()); }},
                       o->body);
            out += " }";
          }},
      msg.body());
  fmt::format_to(it, " ({})", msg.reliability());
  return out;
}

}  // namespace qurel::message
