#include <qurel/net/testing/in_process_link.hpp>

#include <qurel/net/routing/gateway.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>

namespace qurel::net::testing {

namespace detail::in_process_link {

// A copy of `msg` that owns its key-expression texts: the sender's may borrow them from its
// routes, and the copy is read later on another thread.
message::NetworkMessage owned(const message::NetworkMessage& msg) {
  message::NetworkMessage copy = msg;
  auto own = [](message::WireExpr& w) { w = w.to_owned(); };
  struct Own {
    decltype(own)& f;
    void operator()(message::Push& m) const { f(m.wire_expr); }
    void operator()(message::Request& m) const { f(m.wire_expr); }
    void operator()(message::Response& m) const { f(m.wire_expr); }
    void operator()(message::ResponseFinal&) const {}
    void operator()(message::Oam&) const {}
    void operator()(message::Interest& m) const {
      if (m.wire_expr) f(*m.wire_expr);
    }
    void operator()(message::Declare& m) const {
      std::visit(
          [this](auto& body) {
            if constexpr (requires { body.wire_expr; }) f(body.wire_expr);
            if constexpr (requires { body.ext_wire_expr; }) f(body.ext_wire_expr);
          },
          m.body);
    }
  };
  std::visit(Own{own}, copy.body);
  return copy;
}

}  // namespace detail::in_process_link

// Where one node's messages arrive: posted to that node's delivery thread, then given to the
// side's own ingress or to its DeMux. What arrives before the DeMux exists (the other node may
// send as soon as its own face is made) waits on the delivery thread until it is bound; once
// bound to nothing (the face was not made) messages are dropped. Cut: nothing more is posted.
class LinkReceiver {
 public:
  LinkReceiver(TestNode& node, std::shared_ptr<primitives::Primitives> ingress)
      : node_(&node), ingress_(std::move(ingress)) {}

  bool post(const message::NetworkMessage& msg) {
    std::lock_guard lock(mutex_);
    if (node_ == nullptr) return false;
    node_->post([self = shared(), msg = detail::in_process_link::owned(msg)]() mutable { self->deliver(msg); });
    return true;
  }

  void bind(std::shared_ptr<primitives::DeMux> demux) {
    {
      std::lock_guard lock(mutex_);
      demux_ = std::move(demux);
      bound_ = true;
    }
    bound_cv_.notify_all();
  }

  void cut() {
    std::lock_guard lock(mutex_);
    node_ = nullptr;
  }

  void set_self(const std::shared_ptr<LinkReceiver>& self) { self_ = self; }

 private:
  std::shared_ptr<LinkReceiver> shared() const { return self_.lock(); }

  void deliver(message::NetworkMessage& msg) {
    if (ingress_) {
      primitives::deliver(*ingress_, msg);
      return;
    }
    std::shared_ptr<primitives::DeMux> demux;
    {
      std::unique_lock lock(mutex_);
      bound_cv_.wait(lock, [this] { return bound_; });
      demux = demux_;
    }
    if (demux) (void)demux->handle_message(std::move(msg));
  }

  std::mutex mutex_;
  std::condition_variable bound_cv_;
  TestNode* node_;
  const std::shared_ptr<primitives::Primitives> ingress_;
  bool bound_ = false;
  std::shared_ptr<primitives::DeMux> demux_;
  std::weak_ptr<LinkReceiver> self_;
};

namespace detail::in_process_link {

std::shared_ptr<LinkReceiver> make_receiver(TestNode& node, std::shared_ptr<primitives::Primitives> ingress) {
  auto receiver = std::make_shared<LinkReceiver>(node, std::move(ingress));
  receiver->set_self(receiver);
  return receiver;
}

// The transport on one node, naming `peer`, whose schedule posts to `receiver`.
std::shared_ptr<FakeTransportUnicast> transport_to(const TestNode& peer, const std::shared_ptr<LinkReceiver>& receiver) {
  FakeTransportOptions options;
  options.qid = peer.qid();
  options.whatami = peer.mode();
  options.deliver = [receiver](message::NetworkMessage& msg) { return receiver->post(msg); };
  return FakeTransportUnicast::open(std::move(options));
}

// Cuts both directions and closes both transports, as when the peer goes (the generic close
// reason).
void shut(LinkReceiver& to_a, LinkReceiver& to_b, FakeTransportUnicast& a, FakeTransportUnicast& b) {
  constexpr std::uint8_t kGeneric = 0;
  to_a.cut();
  to_b.cut();
  a.close_now(kGeneric);
  b.close_now(kGeneric);
}

}  // namespace detail::in_process_link

namespace dl = detail::in_process_link;

InProcessLink::~InProcessLink() { dl::shut(*receiver_a_, *receiver_b_, *transport_a_, *transport_b_); }

QResult<std::unique_ptr<InProcessLink>> link(TestNode& a, TestNode& b, LinkOptions options) {
  std::unique_ptr<InProcessLink> made(new InProcessLink());
  // What node a sends arrives at node b, and the other way round.
  made->receiver_a_ = dl::make_receiver(a, options.a.ingress);
  made->receiver_b_ = dl::make_receiver(b, options.b.ingress);
  made->transport_a_ = dl::transport_to(b, made->receiver_b_);
  made->transport_b_ = dl::transport_to(a, made->receiver_a_);
  auto failed = [&](QError error) -> QResult<std::unique_ptr<InProcessLink>> {
    dl::shut(*made->receiver_a_, *made->receiver_b_, *made->transport_a_, *made->transport_b_);
    made->receiver_a_->bind(nullptr);
    made->receiver_b_->bind(nullptr);
    return std::unexpected(std::move(error));
  };
  auto demux_a =
      primitives::attach_unicast_transport(a.gateway(), made->transport_a_->handle(), options.a.region, options.a.bound);
  if (!demux_a) return failed(std::move(demux_a).error());
  made->transport_a_->set_callback(*demux_a);
  made->receiver_a_->bind(*demux_a);
  auto demux_b =
      primitives::attach_unicast_transport(b.gateway(), made->transport_b_->handle(), options.b.region, options.b.bound);
  if (!demux_b) return failed(std::move(demux_b).error());
  made->transport_b_->set_callback(*demux_b);
  made->receiver_b_->bind(*demux_b);
  made->demux_a_ = std::move(*demux_a);
  made->demux_b_ = std::move(*demux_b);
  made->ingress_a_ = options.a.ingress ? options.a.ingress : std::make_shared<routing::Face>(made->demux_a_->face());
  made->ingress_b_ = options.b.ingress ? options.b.ingress : std::make_shared<routing::Face>(made->demux_b_->face());
  return made;
}

}  // namespace qurel::net::testing
