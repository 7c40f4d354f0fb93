// Mux and McastMux: the outgoing primitives of a face whose party is reached over a
// transport. Each send runs the face's egress chain (when one is installed) and hands every
// message it keeps to the transport's queue, on the caller's thread: no queue or thread of
// their own. A refused Request makes the face itself receive a ResponseFinal (the querier's
// query ends); a refused Interest ends the pending current interest it forwarded; other
// refusals drop silently. A closed transport or a dropped message gives false, without log.
//  - Mux: one unicast transport (held weakly). Made before its face; the face is given once
//    afterwards (set_face) and held weakly, so a Mux outliving its face behaves as unset.
//  - McastMux: one multicast group (held weakly); its face is given once, strongly, and
//    cleared when the group face or the tables close (the adapter↔face cycle breaks there).
// Declarations and interests are intercepted with the key expression their producer
// attached (a declaration may be sent under the tables write lock; an interest is always sent
// with no routing lock held, from a declaration sink's delivery, since its refusal takes the
// control mutex); the other kinds resolve theirs through the tables read lock: the routing
// core calls these after releasing the tables lock.
// Thread safety: every send may run on many threads at once; the chain slot is read without
// locking and each message uses the chain it loaded at its start.
#pragma once

#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace qurel::net::primitives {

// What Mux and McastMux share: the egress slot and the send path (intercept, then schedule).
class OutgoingAdapter : public EPrimitives {
 public:
  // The egress chain slot (empty: no egress interceptor).
  routing::InterceptorsChainSlot& egress() { return egress_; }
  const routing::InterceptorsChainSlot& egress() const { return egress_; }
  // The face, once set and while it is held.
  virtual std::optional<routing::Face> face() const = 0;

  bool send_interest(routing::RoutingContext<message::Interest>& ctx) final;
  bool send_declare(routing::RoutingContext<message::Declare>& ctx) final;
  bool send_push(message::Push& msg, protocol::Reliability reliability) final;
  bool send_request(message::Request& msg) final;
  bool send_response(message::Response& msg) final;
  bool send_response_final(message::ResponseFinal& msg) final;

 private:
  // `routed_expr`: the expression a declaration or interest came with; null for the others.
  bool send(message::NetworkMessage& msg, const std::optional<std::string>* routed_expr);
  virtual QResult<bool> schedule(message::NetworkMessage& msg) const = 0;

  routing::InterceptorsChainSlot egress_;
  routing::InterceptorCacheMemo egress_memo_;
};

class Mux final : public OutgoingAdapter {
 public:
  explicit Mux(transport::TransportUnicast transport) : transport_(std::move(transport)) {}

  const transport::TransportUnicast& transport() const { return transport_; }

  // Gives the Mux its face; only the first call counts (false for a later one).
  bool set_face(routing::WeakFace face);
  std::optional<routing::Face> face() const override;

 private:
  QResult<bool> schedule(message::NetworkMessage& msg) const override { return transport_.schedule(msg); }

  const transport::TransportUnicast transport_;
  std::atomic_flag claimed_;
  std::atomic<bool> face_ready_{false};
  // Written once, before face_ready_ is set.
  routing::WeakFace face_;
};

class McastMux final : public OutgoingAdapter {
 public:
  explicit McastMux(transport::TransportMulticast transport) : transport_(std::move(transport)) {}

  const transport::TransportMulticast& transport() const { return transport_; }

  // Gives the McastMux its face; only the first call counts (false for a later one).
  bool set_face(routing::Face face);
  std::optional<routing::Face> face() const override;
  // Lets the face go (group face or tables closed); it is never set again.
  void clear_face();

 private:
  QResult<bool> schedule(message::NetworkMessage& msg) const override { return transport_.schedule(msg); }

  const transport::TransportMulticast transport_;
  std::atomic_flag claimed_;
  std::atomic<std::shared_ptr<const routing::Face>> face_;
};

}  // namespace qurel::net::primitives
