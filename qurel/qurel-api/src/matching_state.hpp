// The session side of matching listeners: their shared state, their registration in the
// session's tables, the matching status of a key, and the recomputation that declarations and
// undeclarations start. Private to the library.
#pragma once

#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/sync/mutex.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace qurel {

class SessionState;

struct MatchingListenerIds {
  std::mutex mutex;
  std::unordered_set<std::uint32_t> ids;
};

struct MatchingListenerState {
  MatchingListenerState(KeyExpr key_expr, Callback<MatchingStatus> callback, std::uint32_t id, Locality destination,
                        MatchingStatusType match_type)
      : key_expr(std::move(key_expr)), callback(std::move(callback)), id(id), destination(destination),
        match_type(match_type) {}

  // Whether an entity of type `kind` appearing or disappearing on `key_expr` can change this
  // listener's status: complete queryables also concern listeners of all queryables, and a
  // complete queryable concerns a listener of complete ones only when it includes its key.
  bool is_matching(keyexpr key_expr, MatchingStatusType kind) const;

  // Without a wire declaration: the table must not hold the session.
  const KeyExpr key_expr;
  const Callback<MatchingStatus> callback;
  // The last status reported; also serialises the reports of this listener.
  sync::Mutex<bool> current{false};
  const std::uint32_t id;
  const Locality destination;
  const MatchingStatusType match_type;
};

// Whether anything matches `key_expr` for `destination`: this session's own entities
// (SessionLocal), those routing knows of other than this session's (Remote), or either (Any).
// Takes the state's read lock and routing's tables: call it with no session lock held.
QResult<MatchingStatus> matching_status(const WeakSession& session, keyexpr key_expr, Locality destination,
                                        MatchingStatusType match_type);

// This session's own subscribers (not liveliness ones) intersecting `key_expr`, or its
// queryables (complete ones including it, for Queryables(true)); origins play no part.
bool matching_status_local(const WeakSession& session, keyexpr key_expr, MatchingStatusType match_type);

// An entity of type `kind` was declared (`value` true) or undeclared on `key_expr`: for every
// listener it concerns, spawns a recomputation on the session's task controller that reports
// `value` when the listener's status changed to it. Called with the state lock held (read or
// write): it only spawns.
void update_matching_status(const WeakSession& session, const SessionState& state, keyexpr key_expr,
                            MatchingStatusType kind, bool value);

// Registers a listener and reports `true` at once when something matches already. Errors:
// SessionClosedError (the callback and the notifier then dropped).
QResult<std::shared_ptr<MatchingListenerState>> declare_matches_listener_inner(
    const WeakSession& session, const KeyExpr& key_expr, Locality destination, MatchingStatusType match_type,
    Callback<MatchingStatus> callback, std::optional<SyncGroupNotifier> notifier);

// Removes a listener. A closed session: success, nothing done. Errors: "Unable to find
// MatchingListener".
QResult<void> undeclare_matches_listener_inner(const WeakSession& session, std::uint32_t id);

}  // namespace qurel

template <>
struct fmt::formatter<qurel::MatchingListenerState> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::MatchingListenerState& s, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "MatchingListener {{ id: {}, key_expr: {:?}, match_type: {} }}", s.id,
                          s.key_expr.as_str(), s.match_type);
  }
};
