// DispatchContext and DeclarationSink: what a strategy is handed for every operation that may
// send declarations: the shared handle of the tables lock, the tables (the control mutex and
// the write lock are held whenever a context exists), the face that caused the call, the sink
// that collects the declarations the strategy emits toward other faces, and the pending current
// interests (the control mutex's value).
// A sink is a callable taking a destination EPrimitives and a routed declaration; it keeps the
// pairs in emission order, and the caller delivers them with deliver() only after it released
// every routing lock (an outgoing adapter may take the tables read lock). Interests a strategy
// forwards upstream go through the same sink (forward_interest) and leave after every
// declaration of the call: the requester then holds this node's own answer before the
// upstream side can answer it, and an outgoing adapter that refuses an interest may take the
// control mutex to end its pending entry. A strategy never sends an interest itself. A failed
// call delivers nothing: its caller calls clear(). A refusing sink (the one of a new session
// face, or of the end of an interest) stops the process with its invariant on the first
// declaration; it still forwards interests.
// Thread safety: a sink and a context belong to one call on one thread.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/routing_context.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace qurel::net::routing {

class DeclarationSink {
 public:
  struct Pending {
    std::shared_ptr<primitives::EPrimitives> dst;
    RoutingContext<message::Declare> decl;
  };

  // A sink that collects.
  DeclarationSink() = default;
  // A sink for which any declaration is the broken invariant `invariant` (a static text).
  static DeclarationSink refusing(std::string_view invariant) {
    DeclarationSink sink;
    sink.refusal_ = invariant;
    return sink;
  }

  DeclarationSink(DeclarationSink&&) = default;
  DeclarationSink& operator=(DeclarationSink&&) = default;

  // Collects one declaration toward `dst`.
  void operator()(std::shared_ptr<primitives::EPrimitives> dst, RoutingContext<message::Declare> decl);

  // Collects one interest toward `dst` (the face it is forwarded on), to leave after the
  // declarations.
  void forward_interest(std::shared_ptr<primitives::EPrimitives> dst, RoutingContext<message::Interest> interest);

  // Collects a push that must not run under a routing lock (a link-state list to a neighbour,
  // whose full queue would make it wait), to run first when the sink delivers.
  void defer(std::function<void()> push) { deferred_.push_back(std::move(push)); }

  // Runs every deferred push in the order collected, then sends every collected declaration
  // through its destination's send_declare, in emission order, then every collected interest
  // through send_interest, in emission order, and empties the sink. Call it with no routing lock
  // held.
  void deliver();
  // Drops everything collected unsent.
  void clear() {
    deferred_.clear();
    pending_.clear();
    interests_.clear();
  }

  // The collected declarations (interests apart).
  const std::deque<Pending>& pending() const { return pending_; }
  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }

  struct PendingInterest {
    std::shared_ptr<primitives::EPrimitives> dst;
    RoutingContext<message::Interest> interest;
  };
  const std::vector<PendingInterest>& pending_interests() const { return interests_; }

 private:
  // A deque: a close may collect tens of thousands, and a vector would copy them all as it grows.
  std::deque<Pending> pending_;
  std::vector<PendingInterest> interests_;
  std::vector<std::function<void()>> deferred_;
  std::string_view refusal_;
};

struct DispatchContext {
  const std::shared_ptr<TablesLock>& tables_ref;
  TablesData& tables;
  const std::shared_ptr<FaceState>& src_face;
  DeclarationSink& sink;
  InterestBook& interests;
};

}  // namespace qurel::net::routing
