// CancellationToken: an application's way to cancel the gets it issued with the token. Each get
// registers an on-cancel handler (which ends that get) and holds a notifier of the token's sync
// group until its reply callback is released. cancel() takes the handlers out for good (every
// later get naming the token fails with "Query was cancelled"), runs each once, keeps the
// outcome and waits until every cancelled get's callback is gone. Copies share one token.
// This is not the cancellation token of the foundations' tasks (qurel::task::CancellationToken).
// Thread safety: every member may be called from any thread; handlers run with no lock held.
#pragma once

#include <qurel/api/sync_group.hpp>
#include <qurel/result/result.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace qurel {

class CancellationToken {
 public:
  // Run at most once, by cancel().
  using OnCancelHandler = std::move_only_function<QResult<void>()>;

  // A new token, not cancelled, with no handler.
  CancellationToken();

  // Stores `handler` under a new id and returns the id; a cancelled token gives the handler
  // back instead.
  std::variant<std::size_t, OnCancelHandler> add_on_cancel_handler_inner(OnCancelHandler handler) const;
  // Drops the handler `id` without running it: true when there was one; false when absent or
  // the token is cancelled.
  bool remove_on_cancel_handler(std::size_t id) const;
  // A notifier of the token's sync group; none once cancel() has waited on it.
  std::optional<SyncGroupNotifier> notifier() const;

  // Cancels: runs every registered handler once (the first failure is the outcome, the others
  // are logged), then waits until every notifier taken from the token is released. Blocks on
  // the "app" pool (not from a thread that drives a current-thread runtime). A second call
  // returns the first one's outcome once that wait is over.
  QResult<void> cancel() const;
  bool is_cancelled() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qurel
