// CancellationToken: a cancellation flag shared by copies, with child tokens. Cancelling a
// token cancels its children (and theirs), never its parent or siblings; a child made from a
// cancelled token is born cancelled. Dropping a token cancels nothing.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/asio/asio.hpp>

#include <memory>

namespace qurel::task {

class CancellationToken {
 public:
  CancellationToken();  // a fresh root token, not cancelled

  CancellationToken child_token() const;
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it is). Cancellation of the awaiting
  // coroutine: throws operation_aborted.
  asio::awaitable<void> cancelled() const;
  // As cancelled(), but answers instead of throwing: true once the token is cancelled, false
  // when the awaiting coroutine was cancelled while parked (for a wait raced against others on
  // a hot path, which loses often). A cancellation already requested when the wait begins
  // throws as cancelled() does.
  asio::awaitable<bool> wait_cancelled() const;

 private:
  struct Node;
  explicit CancellationToken(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::shared_ptr<Node> node_;
};

}  // namespace qurel::task
