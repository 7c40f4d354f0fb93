// The session side of gets: the record of a pending get, and the operations that end one.
// Private to the library.
#pragma once

#include <qurel/api/query.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qurel {

class SessionInner;

struct QueryState {
  // Finals still expected: 2 for destination Any (routing's and the local one), else 1.
  std::size_t nb_final = 1;
  KeyExpr key_expr;
  std::string parameters;
  // Never Auto.
  ConsolidationMode reception_mode = ConsolidationMode::Latest;
  // Held replies by key text (Monotonic: the last delivered; Latest: the one to deliver at the
  // end); absent for None.
  std::optional<std::map<std::string, Reply, std::less<>>> replies;
  Callback<Reply> callback;
  // The deadline queued for this state (a wrapped id's older deadline does not match it).
  std::chrono::steady_clock::time_point deadline;
};

// The session's own reply to a get that timed out: the error "Timeout" (encoding id 1) from no
// replier.
Reply timeout_reply();

// Auto: None when `parameters` hold "_time" (whatever its value), else Latest; others as given.
ConsolidationMode resolve_consolidation(ConsolidationMode mode, std::string_view parameters);

// Removes the pending get `id`; dropping it ends its stream with nothing more delivered.
// Errors: "Unable to find query {id}".
QResult<void> cancel_query(SessionInner& inner, std::uint32_t id);

// Ties a get's reply callback to `token`: `on_cancel` (which ends the get) is registered with
// it, and the callback's last copy releases, in order, the session group's notifier, the
// handler, the token's notifier and the caller's. Called under the state's write lock. Errors:
// "Query was cancelled" (the token is cancelled; nothing bound).
QResult<void> register_query_cancellation(SessionInner& inner, Callback<Reply>& callback, const CancellationToken& token,
                                          std::optional<SyncGroupNotifier> caller_notifier,
                                          CancellationToken::OnCancelHandler on_cancel);

// Ties a get's reply callback to the session's callback group and the caller's notifier, and,
// with a token, to the token: `on_cancel` is registered with it (ending the get), and the
// callback's last copy gives back the token's notifier and removes the handler. Called under
// the state's write lock. Errors: "Query was cancelled" (the token is cancelled; nothing bound).
QResult<void> bind_reply_callback(SessionInner& inner, Callback<Reply>& callback,
                                  const std::optional<CancellationToken>& token,
                                  std::optional<SyncGroupNotifier> caller_notifier,
                                  CancellationToken::OnCancelHandler on_cancel);

// True when `parameters` hold "_anyke" (with or without a value): replies on any key go.
bool accepts_any_key(std::string_view parameters);

}  // namespace qurel
