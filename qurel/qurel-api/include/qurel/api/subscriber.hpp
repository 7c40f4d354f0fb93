// Subscribers: an application's interest in every datum published on keys that intersect a
// key expression, delivered to a callback or a FIFO channel.
//  - SubscriberBuilder (Session::declare_subscriber): the handler (a FIFO channel of 256 by
//    default, or a callback) and the allowed origin; wait() declares it.
//  - Subscriber: the handle. Dropping it undeclares the subscriber (a failure is logged, never
//    thrown); std::move(sub).undeclare() does so explicitly and returns the result. A callback
//    may still run after the undeclaration for deliveries that selected it before:
//    undeclare_wait_callbacks() then waits until none is left.
// Where callbacks run: on the thread that brings the datum, with no session lock held: for data
// from another node, the thread of the "rx" pool that read it from its link; for a put made in
// this process (by this session or another session of its runtime), the publishing thread,
// inside the put. Until the callback returns, that link is not read and that put does not
// return; a FIFO handler that is full holds the thread the same way until the application
// reads from it.
// Thread safety: handles are values; every operation may be called from any thread, callbacks
// included (a callback may declare and undeclare on its own session).
#pragma once

#include <qurel/api/entity_handle.hpp>
#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/handlers/fifo.hpp>
#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/sync_group.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace qurel {

using net::Locality;

// Which table of the session a subscriber lives in.
enum class SubscriberKind : std::uint8_t { Subscriber = 0, LivelinessSubscriber = 1 };

class Subscriber : public EntityHandle {
 public:
  Subscriber(WeakSession session, std::uint32_t id, KeyExpr key_expr, SubscriberKind kind,
             std::optional<FifoChannelHandler<Sample>> handler, SyncGroup callback_sync_group);
  Subscriber(Subscriber&& other) noexcept = default;
  Subscriber& operator=(Subscriber&& other) noexcept = default;
  ~Subscriber() { drop(); }

  // The channel of a FIFO subscriber; none for a callback subscriber.
  const std::optional<FifoChannelHandler<Sample>>& handler() const { return handler_; }

  // Undeclares now. Errors: EntityNotFound ("Unable to find subscriber"); a closed session is
  // not an error.
  QResult<void> undeclare() && { return undeclare_now(); }
  // The same, then (on success) waits until no copy of the callback is left anywhere.
  QResult<void> undeclare_wait_callbacks() && { return undeclare_and_wait(); }

 private:
  std::optional<FifoChannelHandler<Sample>> handler_;
};

class SubscriberBuilder : public WithHandler<SubscriberBuilder, Sample> {
 public:
  SubscriberBuilder(Session session, QResult<KeyExpr> key_expr)
      : session_(std::move(session)), key_expr_(std::move(key_expr)) {}

  // Data from whom it accepts: this session's own (SessionLocal), others' (Remote), or both.
  SubscriberBuilder allowed_origin(Locality origin) && {
    origin_ = origin;
    return std::move(*this);
  }

  // Declares the subscriber. Errors: the key's conversion error; SessionClosedError.
  QResult<Subscriber> wait() &&;

 private:
  Session session_;
  QResult<KeyExpr> key_expr_;
  Locality origin_ = Locality::Any;
};

}  // namespace qurel
