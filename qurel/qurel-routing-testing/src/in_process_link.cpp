#include <qurel/net/testing/in_process_link.hpp>

#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/transport/transport_unicast.hpp>

namespace qurel::net::testing {

bool LinkEPrimitives::post(std::function<void(primitives::Primitives&)> deliver) {
  std::lock_guard lock(mutex_);
  if (destination_ == nullptr) return false;
  destination_->post([ingress = ingress_, deliver = std::move(deliver)] { deliver(*ingress); });
  return true;
}

void LinkEPrimitives::cut() {
  std::lock_guard lock(mutex_);
  destination_ = nullptr;
}

bool LinkEPrimitives::send_interest(routing::RoutingContext<message::Interest>& ctx) {
  return post([msg = ctx.msg](primitives::Primitives& in) mutable { in.send_interest(msg); });
}

bool LinkEPrimitives::send_declare(routing::RoutingContext<message::Declare>& ctx) {
  return post([msg = ctx.msg](primitives::Primitives& in) mutable { in.send_declare(msg); });
}

bool LinkEPrimitives::send_push(message::Push& msg, protocol::Reliability reliability) {
  return post([msg, reliability](primitives::Primitives& in) mutable { in.send_push(msg, reliability); });
}

bool LinkEPrimitives::send_request(message::Request& msg) {
  return post([msg](primitives::Primitives& in) mutable { in.send_request(msg); });
}

bool LinkEPrimitives::send_response(message::Response& msg) {
  return post([msg](primitives::Primitives& in) mutable { in.send_response(msg); });
}

bool LinkEPrimitives::send_response_final(message::ResponseFinal& msg) {
  return post([msg](primitives::Primitives& in) mutable { in.send_response_final(msg); });
}

namespace detail::in_process_link {

// Cuts both directions and closes both transports, as when the peer goes (the generic close
// reason).
void shut(LinkEPrimitives& to_a, LinkEPrimitives& to_b, FakeTransportUnicast& a, FakeTransportUnicast& b) {
  constexpr std::uint8_t kGeneric = 0;
  to_a.cut();
  to_b.cut();
  a.close_now(kGeneric);
  b.close_now(kGeneric);
}

}  // namespace detail::in_process_link

InProcessLink::InProcessLink(routing::Face face_a, routing::Face face_b)
    : face_a_(std::move(face_a)), face_b_(std::move(face_b)) {}

InProcessLink::~InProcessLink() {
  detail::in_process_link::shut(*to_a_, *to_b_, *transport_a_, *transport_b_);
}

QResult<std::unique_ptr<InProcessLink>> link(TestNode& a, TestNode& b, LinkOptions options) {
  auto ingress_a = options.a.ingress ? options.a.ingress : std::make_shared<RecordingPrimitives>();
  auto ingress_b = options.b.ingress ? options.b.ingress : std::make_shared<RecordingPrimitives>();
  // What node a sends on its face arrives at node b, and the other way round.
  auto to_b = std::make_shared<LinkEPrimitives>(b, ingress_b);
  auto to_a = std::make_shared<LinkEPrimitives>(a, ingress_a);
  // The transport on each node names the other node.
  auto naming = [](const TestNode& node) {
    FakeTransportOptions options;
    options.qid = node.qid();
    options.whatami = node.mode();
    return FakeTransportUnicast::open(std::move(options));
  };
  auto transport_a = naming(b);
  auto transport_b = naming(a);
  auto closing = [&] { detail::in_process_link::shut(*to_a, *to_b, *transport_a, *transport_b); };
  auto face_a = a.gateway().new_transport_unicast(transport_a->handle(), options.a.region, options.a.bound, to_b,
                                                  routing::make_ingress_slot());
  if (!face_a) {
    closing();
    return std::unexpected(std::move(face_a).error());
  }
  auto face_b = b.gateway().new_transport_unicast(transport_b->handle(), options.b.region, options.b.bound, to_a,
                                                  routing::make_ingress_slot());
  if (!face_b) {
    closing();
    return std::unexpected(std::move(face_b).error());
  }
  std::unique_ptr<InProcessLink> made(new InProcessLink(std::move(*face_a), std::move(*face_b)));
  made->ingress_a_ = std::move(ingress_a);
  made->ingress_b_ = std::move(ingress_b);
  made->transport_a_ = std::move(transport_a);
  made->transport_b_ = std::move(transport_b);
  made->to_b_ = std::move(to_b);
  made->to_a_ = std::move(to_a);
  return made;
}

}  // namespace qurel::net::testing
