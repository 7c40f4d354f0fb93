// The in-process link: joins two TestNodes as a unicast transport would, without sockets.
// link(a, b, options) makes on each node the face of a FakeTransportUnicast naming the other
// node (its id and mode) with attach_unicast_transport, as the runtime does for a real
// transport: a Mux sends, the face's interceptor chains are installed, and a DeMux receives.
// What a node's Mux schedules is posted, as an owned copy, to the other node's delivery
// thread, where it enters that node through the side's ingress: by default the DeMux of the
// face the link made on that node (so OAM, interceptors and the adapters' refusal actions work
// in-process), or the side's own Primitives when given. Delivery is never synchronous: a
// strategy may send while it holds its node's write lock, and an answer on the same thread
// would deadlock on the control mutex.
// An InProcessLink must go before its nodes: going, it cuts both directions (later sends are
// refused) and closes both fake transports (each DeMux is told closed).
// Thread safety: sends from any thread; the link object itself belongs to the test's thread.
#pragma once

#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/result/result.hpp>

#include <memory>

namespace qurel::net::testing {

// One end of a link: the region and bound of the face it creates on its node, and where the
// messages of the other node enter this one (the DeMux of the face created on this node when
// null).
struct LinkSide {
  Region region = Region::north();
  protocol::Bound bound = protocol::Bound::North;
  std::shared_ptr<primitives::Primitives> ingress;
};

struct LinkOptions {
  LinkSide a;
  LinkSide b;
};

class LinkReceiver;

class InProcessLink {
 public:
  InProcessLink(const InProcessLink&) = delete;
  InProcessLink& operator=(const InProcessLink&) = delete;
  ~InProcessLink();

  // The face on node a toward node b, and the face on node b toward node a.
  const routing::Face& face_a() const { return demux_a_->face(); }
  const routing::Face& face_b() const { return demux_b_->face(); }
  // Where what the other node sends arrives on each side: the side's own ingress, else the face.
  const std::shared_ptr<primitives::Primitives>& ingress_a() const { return ingress_a_; }
  const std::shared_ptr<primitives::Primitives>& ingress_b() const { return ingress_b_; }
  // The demultiplexer of each face.
  const std::shared_ptr<primitives::DeMux>& demux_a() const { return demux_a_; }
  const std::shared_ptr<primitives::DeMux>& demux_b() const { return demux_b_; }
  // The transports the faces were created over (the one on node a names node b).
  const std::shared_ptr<FakeTransportUnicast>& transport_a() const { return transport_a_; }
  const std::shared_ptr<FakeTransportUnicast>& transport_b() const { return transport_b_; }

 private:
  friend QResult<std::unique_ptr<InProcessLink>> link(TestNode& a, TestNode& b, LinkOptions options);
  InProcessLink() = default;

  std::shared_ptr<primitives::DeMux> demux_a_;
  std::shared_ptr<primitives::DeMux> demux_b_;
  std::shared_ptr<primitives::Primitives> ingress_a_;
  std::shared_ptr<primitives::Primitives> ingress_b_;
  std::shared_ptr<FakeTransportUnicast> transport_a_;
  std::shared_ptr<FakeTransportUnicast> transport_b_;
  std::shared_ptr<LinkReceiver> receiver_a_;
  std::shared_ptr<LinkReceiver> receiver_b_;
};

// Links `a` and `b`. Errors: the face creation's on either node (a face created on `a` before
// `b` failed stays in a's tables, as after a transport that closes at once).
QResult<std::unique_ptr<InProcessLink>> link(TestNode& a, TestNode& b, LinkOptions options = {});

}  // namespace qurel::net::testing
