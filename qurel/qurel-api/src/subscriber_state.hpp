// The session side of subscribers: their shared state, their registration in the session's
// tables and routing declaration, the selection of the callbacks a datum reaches, and the
// delivery to them. Private to the library.
#pragma once

#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/collections/single_or_vec.hpp>
#include <qurel/message/wire_expr.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "resource.hpp"

namespace qurel {

class SessionState;

struct SubscriberState {
  std::uint32_t id = 0;
  // The id of the routing declaration this subscriber is covered by (its own, or that of an
  // earlier subscriber sharing the declared key).
  std::uint32_t remote_id = 0;
  KeyExpr key_expr;
  Locality origin = Locality::Any;
  Callback<Sample> callback;
  // Liveliness subscribers only: it asked for the present tokens.
  bool history = false;
};

// (callback, key expression) pairs of one delivery; one pair costs no allocation.
using SubscriberCallbacks = collections::SingleOrVec<std::pair<Callback<Sample>, KeyExpr>>;

// The callbacks a datum on `wire` reaches, under the caller's state lock. `local`: published by
// this session. `history_only` (liveliness events only): only subscribers declared with
// history. Resolution failures are logged and give an empty list.
SubscriberCallbacks subscriber_callbacks(const SessionState& state, const message::WireExpr& wire, bool local,
                                         SubscriberKind kind, bool history_only = false);

// Calls every pair with no session lock held: every pair but the last gets a copy of `body`
// (sharing its payload and attachment slices), the last the body itself.
void deliver_samples(SubscriberCallbacks callbacks, message::PushBody& body, std::uint8_t qos,
                     protocol::Reliability reliability);

// Registers a subscriber and declares it to routing when its origin is not SessionLocal and no
// registered subscriber already covers its key. Errors: SessionClosedError (the callback and
// the notifier then dropped).
QResult<std::shared_ptr<SubscriberState>> declare_subscriber_inner(const WeakSession& session, const KeyExpr& key_expr,
                                                                   Locality origin, Callback<Sample> callback,
                                                                   std::optional<SyncGroupNotifier> notifier);

// Removes a subscriber, undeclaring it to routing when it was the last to use its declaration.
// A closed session: success, nothing done. Errors: "Unable to find subscriber".
QResult<void> undeclare_subscriber_inner(const WeakSession& session, std::uint32_t id, SubscriberKind kind);

// Adds `sub` to the subscriber list of its kind of every resource whose key intersects its own.
void attach_to_resources(SessionState& state, const std::shared_ptr<SubscriberState>& sub, SubscriberKind kind);

// Fills a new resource's subscriber lists with the registered subscribers its key intersects.
void fill_subscriber_lists(const SessionState& state, session::Node& node);

// Delivers a liveliness event (an empty Put or Del) to the liveliness subscribers of `wire`.
void execute_subscriber_callbacks(const WeakSession& session, const message::WireExpr& wire, message::PushBody body,
                                  bool history_only);

}  // namespace qurel

template <>
struct fmt::formatter<qurel::SubscriberState> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::SubscriberState& s, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "Subscriber{{ id: {}, key_expr: {} }}", s.id, s.key_expr);
  }
};
