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

void FaceIngress::bind(std::optional<routing::WeakFace> face) {
  {
    std::lock_guard lock(mutex_);
    face_ = std::move(face);
    bound_ = true;
  }
  bound_cv_.notify_all();
}

std::optional<routing::Face> FaceIngress::face() {
  std::unique_lock lock(mutex_);
  bound_cv_.wait(lock, [this] { return bound_; });
  return face_ ? face_->upgrade() : std::nullopt;
}

void FaceIngress::send_interest(message::Interest& msg) {
  if (auto f = face()) f->send_interest(msg);
}
void FaceIngress::send_declare(message::Declare& msg) {
  if (auto f = face()) f->send_declare(msg);
}
void FaceIngress::send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) {
  if (auto f = face()) f->send_push_consume(msg, reliability, consume);
}
void FaceIngress::send_request(message::Request& msg) {
  if (auto f = face()) f->send_request(msg);
}
void FaceIngress::send_response(message::Response& msg) {
  if (auto f = face()) f->send_response(msg);
}
void FaceIngress::send_response_final(message::ResponseFinal& msg) {
  if (auto f = face()) f->send_response_final(msg);
}
void FaceIngress::send_close() {
  if (auto f = face()) f->send_close();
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
  auto face_ingress_a = options.a.ingress ? nullptr : std::make_shared<FaceIngress>();
  auto face_ingress_b = options.b.ingress ? nullptr : std::make_shared<FaceIngress>();
  std::shared_ptr<primitives::Primitives> ingress_a = face_ingress_a;
  std::shared_ptr<primitives::Primitives> ingress_b = face_ingress_b;
  if (options.a.ingress) ingress_a = options.a.ingress;
  if (options.b.ingress) ingress_b = options.b.ingress;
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
  auto closing = [&] {
    detail::in_process_link::shut(*to_a, *to_b, *transport_a, *transport_b);
    if (face_ingress_a) face_ingress_a->bind(std::nullopt);
    if (face_ingress_b) face_ingress_b->bind(std::nullopt);
  };
  auto face_a = a.gateway().new_transport_unicast(transport_a->handle(), options.a.region, options.a.bound, to_b,
                                                  routing::make_ingress_slot());
  if (!face_a) {
    closing();
    return std::unexpected(std::move(face_a).error());
  }
  if (face_ingress_a) face_ingress_a->bind(face_a->downgrade());
  auto face_b = b.gateway().new_transport_unicast(transport_b->handle(), options.b.region, options.b.bound, to_a,
                                                  routing::make_ingress_slot());
  if (!face_b) {
    closing();
    return std::unexpected(std::move(face_b).error());
  }
  if (face_ingress_b) face_ingress_b->bind(face_b->downgrade());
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
