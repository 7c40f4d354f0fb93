// The in-process link: joins two TestNodes as a unicast transport would, without sockets.
// link(a, b, options) creates on each node a transport face through
// Gateway::new_transport_unicast, over a FakeTransportUnicast naming the other node (its id
// and mode) and, as outgoing primitives, a LinkEPrimitives that posts a copy of every message
// to the other node's delivery thread, where it enters that node through the side's ingress
// primitives: by default the face the link created on that node, so that what one node sends
// is routed by the other. Delivery is never synchronous: a strategy may send while it holds its node's
// write lock, and an answer on the same thread would deadlock on the control mutex.
// An InProcessLink must go before its nodes: going, it cuts both directions (later sends are
// refused) and closes both fake transports.
// Thread safety: sends from any thread; the link object itself belongs to the test's thread.
#pragma once

#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/recording_primitives.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/result/result.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qurel::net::testing {

// One end of a link: the region and bound of the face it creates on its node, and where the
// messages of the other node enter this one (the face created on this node when null).
struct LinkSide {
  Region region = Region::north();
  protocol::Bound bound = protocol::Bound::North;
  std::shared_ptr<primitives::Primitives> ingress;
};

struct LinkOptions {
  LinkSide a;
  LinkSide b;
};

// Outgoing primitives that post each message, copied, to a node's delivery thread and give it
// to `ingress` there. True while the link is not cut.
class LinkEPrimitives : public primitives::EPrimitives {
 public:
  LinkEPrimitives(TestNode& destination, std::shared_ptr<primitives::Primitives> ingress)
      : destination_(&destination), ingress_(std::move(ingress)) {}

  bool send_interest(routing::RoutingContext<message::Interest>& ctx) override;
  bool send_declare(routing::RoutingContext<message::Declare>& ctx) override;
  bool send_push(message::Push& msg, protocol::Reliability reliability) override;
  bool send_request(message::Request& msg) override;
  bool send_response(message::Response& msg) override;
  bool send_response_final(message::ResponseFinal& msg) override;

  // Refuses every later send; waits for a send in progress.
  void cut();

 private:
  bool post(std::function<void(primitives::Primitives&)> deliver);

  std::mutex mutex_;
  // Null once cut.
  TestNode* destination_;
  const std::shared_ptr<primitives::Primitives> ingress_;
};

// The default ingress of a link side: the face the link creates on that node, held weakly (the
// nodes' tables own their faces). What arrives before the face exists (the other node may
// send as soon as its own face is made) waits on the delivery thread until it is bound; once
// bound to nothing (the face was not made) or to a face that is gone, messages are dropped.
class FaceIngress : public primitives::Primitives {
 public:
  void bind(std::optional<routing::WeakFace> face);

  void send_interest(message::Interest& msg) override;
  void send_declare(message::Declare& msg) override;
  void send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) override;
  void send_request(message::Request& msg) override;
  void send_response(message::Response& msg) override;
  void send_response_final(message::ResponseFinal& msg) override;
  void send_close() override;

 private:
  // The face once bound and alive; none otherwise.
  std::optional<routing::Face> face();

  std::mutex mutex_;
  std::condition_variable bound_cv_;
  bool bound_ = false;
  std::optional<routing::WeakFace> face_;
};

class InProcessLink {
 public:
  InProcessLink(const InProcessLink&) = delete;
  InProcessLink& operator=(const InProcessLink&) = delete;
  ~InProcessLink();

  // The face on node a toward node b, and the face on node b toward node a.
  const routing::Face& face_a() const { return face_a_; }
  const routing::Face& face_b() const { return face_b_; }
  // The ingress of each side: where what the other node sends arrives.
  const std::shared_ptr<primitives::Primitives>& ingress_a() const { return ingress_a_; }
  const std::shared_ptr<primitives::Primitives>& ingress_b() const { return ingress_b_; }
  // The transports the faces were created over (the one on node a names node b).
  const std::shared_ptr<FakeTransportUnicast>& transport_a() const { return transport_a_; }
  const std::shared_ptr<FakeTransportUnicast>& transport_b() const { return transport_b_; }

 private:
  friend QResult<std::unique_ptr<InProcessLink>> link(TestNode& a, TestNode& b, LinkOptions options);
  InProcessLink(routing::Face face_a, routing::Face face_b);

  routing::Face face_a_;
  routing::Face face_b_;
  std::shared_ptr<primitives::Primitives> ingress_a_;
  std::shared_ptr<primitives::Primitives> ingress_b_;
  std::shared_ptr<FakeTransportUnicast> transport_a_;
  std::shared_ptr<FakeTransportUnicast> transport_b_;
  std::shared_ptr<LinkEPrimitives> to_b_;
  std::shared_ptr<LinkEPrimitives> to_a_;
};

// Links `a` and `b`. Errors: the face creation's on either node (a face created on `a` before
// `b` failed stays in a's tables, as after a transport that closes at once).
QResult<std::unique_ptr<InProcessLink>> link(TestNode& a, TestNode& b, LinkOptions options = {});

}  // namespace qurel::net::testing
