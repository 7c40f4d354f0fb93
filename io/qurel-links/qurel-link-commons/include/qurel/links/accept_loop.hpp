// The accept loop every listener runs (TCP, TLS, UDP, WebSocket, Unix): it waits for the
// first of its token's cancellation and the next accepted connection; an accept failure is
// logged with a hint and followed by a throttle pause; the loop never ends on one.
// Thread safety: one loop per listener; it runs on the task that awaits it, which must run on
// a strand (as tasks spawned on a runtime pool do): the loop races its accept against the
// token's cancellation, and the two must not complete on two threads at once.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qurel::links {

// Waits for `duration`; injectable so tests can watch the pause instead of the clock.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::microseconds duration)>;

// The default sleeper: a steady timer on the awaiting task's executor.
asio::awaitable<void> sleep_for(std::chrono::microseconds duration);

struct AcceptLoop {
  // The kind in the log texts: "TCP", "TLS", "UDP", "TCP (WebSocket)", "UnixSocketStream".
  std::string_view kind;
  std::chrono::microseconds throttle;
  Sleeper sleep = sleep_for;
};

// One accept: waits for a connection and hands the link over (send_or_log on the new-link
// channel). Returns an error only for a failed accept; anything after the accept that fails
// is logged by the step itself and counts as done.
using AcceptOne = std::function<asio::awaitable<QResult<void>>()>;

// Runs the loop over a listener whose local address is `local`:
// - `local` failed: warn "Can not accept {kind} connections: {}" and end with that error;
// - trace "Ready to accept {kind} connections on: {}";
// - repeat `accept_one` until `token` is cancelled, which ends the loop with success (an
//   accept in flight is cancelled);
// - accept failure: warn "{}. Hint: increase the system open file limit.", sleep `throttle`.
asio::awaitable<QResult<void>> run_accept_loop(const AcceptLoop& loop, QResult<SocketAddr> local,
                                               task::CancellationToken token, AcceptOne accept_one);
// The same loop for a listener whose local address is a filesystem path (Unix sockets).
asio::awaitable<QResult<void>> run_accept_loop_on_path(const AcceptLoop& loop, QResult<std::string> local,
                                                       task::CancellationToken token, AcceptOne accept_one);

}  // namespace qurel::links
