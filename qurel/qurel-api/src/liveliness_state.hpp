// The session side of liveliness gets: the record of a pending one. Private to the library.
#pragma once

#include <qurel/api/query.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace qurel {

class SessionInner;

struct LivelinessQueryState {
  // Every token answer goes to it; its last copy going ends the get's stream.
  Callback<Reply> callback;
  // The deadline queued for this get.
  std::chrono::steady_clock::time_point deadline;
};

struct SubscriberState;

// Declares a token on `key_expr` to routing; its id. Errors: SessionClosedError.
QResult<std::uint32_t> declare_liveliness_inner(const WeakSession& session, const KeyExpr& key_expr);
// Withdraws token `id`. A closed session: success, nothing sent.
QResult<void> undeclare_liveliness(const WeakSession& session, std::uint32_t id);
// Registers a liveliness subscriber, replays the known matching tokens to it from a task when
// `history` is set, and sends routing its interest. Errors: SessionClosedError.
QResult<std::shared_ptr<SubscriberState>> declare_liveliness_subscriber_inner(
    const WeakSession& session, const KeyExpr& key_expr, Locality origin, bool history, Callback<Sample> callback,
    std::optional<SyncGroupNotifier> notifier);
// Registers a liveliness get and sends routing its interest. Errors: SessionClosedError;
// "Query was cancelled".
QResult<void> liveliness_query(const WeakSession& session, const KeyExpr& key_expr, std::chrono::milliseconds timeout,
                               Callback<Reply> callback, const std::optional<CancellationToken>& token);
// Ends the pending liveliness get `id` with nothing more delivered. Errors: "Unable to find
// liveliness query {id}".
QResult<void> cancel_liveliness_query(SessionInner& inner, std::uint32_t id);

}  // namespace qurel
