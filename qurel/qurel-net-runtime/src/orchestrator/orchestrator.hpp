// The orchestrator's operations on a built runtime, private to the library: its listeners
// with retry and its published locators, the settings they read, and the connects to the
// configured endpoints with retry and reconnection. Runtime::start (runtime.hpp) runs them
// by the node's role.
// Settings are copied out of the live configuration under its lock, which is released
// before any wait. Every task they start is tracked by the runtime's task controller on the
// "net" pool; the background ones watch the runtime's token and end when it closes.
// Thread safety: every function may be called from any thread; the awaitables run on the
// "net" pool.
#pragma once

#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/result/result.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>
#include <vector>

#include "orchestrator/retry.hpp"

namespace qurel::links {
struct Link;
}  // namespace qurel::links

namespace qurel::net::runtime {

class RuntimeSession;

inline constexpr std::string_view kOrchestratorLog = "qurel::net::runtime::orchestrator";

// ---- Settings (each copied under the configuration lock).
config::ConnectionRetryConf get_listen_retry_config(const Runtime& runtime, const protocol::EndPoint& endpoint);
config::ConnectionRetryConf get_connect_retry_config(const Runtime& runtime, const protocol::EndPoint& endpoint);
// listen/timeout_ms and connect/timeout_ms of the node's mode, unset taking the mode's
// default: negative is kUnboundedWait; zero means no limit and no retry.
std::chrono::nanoseconds get_global_listener_timeout(const Runtime& runtime);
std::chrono::nanoseconds get_global_connect_timeout(const Runtime& runtime);
// (The link weights the strategies report, get_links_info, are read by the admin space too:
// internal/runtime_view.hpp.)

// ---- Listeners.
// Opens a listener per endpoint, then publishes the locators. Errors: a single attempt's for
// an endpoint with exit_on_failure (later endpoints are not tried, nothing is published);
// "deadline has elapsed" [transport::OpenTimedOut] when listen/timeout_ms passes first
// (background retries go on).
asio::awaitable<QResult<void>> bind_listeners(Runtime runtime, std::vector<protocol::EndPoint> endpoints);
asio::awaitable<QResult<void>> bind_listeners_impl(Runtime runtime, std::vector<protocol::EndPoint> endpoints);
// One attempt. Error: the transport manager's, logged.
asio::awaitable<QResult<void>> add_listener(Runtime runtime, protocol::EndPoint endpoint);
// Attempts until one succeeds, the retry wait after each failure. With a token it gives up
// (false) when the token is cancelled; true once the listener is open.
asio::awaitable<bool> add_listener_retry(Runtime runtime, protocol::EndPoint endpoint,
                                         config::ConnectionRetryConf conf,
                                         std::optional<task::CancellationToken> token = std::nullopt);
// add_listener_retry as a tracked task that ends when the runtime closes, then
// print_locators once the listener is open.
void spawn_add_listener(const Runtime& runtime, protocol::EndPoint endpoint, config::ConnectionRetryConf conf);
// Replaces the runtime's locator list with the manager's and logs each locator.
asio::awaitable<void> print_locators(Runtime runtime);

// ---- Connects.
// The pass of the node's start: single link (clients) or one connector per endpoint, under
// connect/timeout_ms. Errors: "Unable to connect to any of {}. Timeout!"
// [transport::OpenTimedOut]; "Unable to connect to any of {}! " (single link); a refused
// connector's or, with exit_on_failure, a failed attempt's (multiple links).
asio::awaitable<QResult<void>> connect_peers(Runtime runtime, std::vector<protocol::EndPoint> endpoints,
                                             bool single_link);
asio::awaitable<QResult<void>> connect_peers_impl(Runtime runtime, std::vector<protocol::EndPoint> endpoints,
                                                  bool single_link);
asio::awaitable<QResult<void>> connect_peers_single_link(Runtime runtime,
                                                         std::vector<protocol::EndPoint> endpoints);
asio::awaitable<QResult<void>> connect_peers_multiply_links(Runtime runtime,
                                                            std::vector<protocol::EndPoint> endpoints);
// One attempt, no retry. Error: the transport manager's, or "Transport closed right after
// opening" [transport::TransportClosed] for a transport that closed before its endpoint was
// recorded; logged.
asio::awaitable<QResult<void>> peer_connector(Runtime runtime, protocol::EndPoint endpoint);
// Attempts every endpoint (one at a time, earliest due first) with its retry schedule until
// each is reached once, or the first is with `stop_at_first`, or the runtime closes. The qids
// reached in order; error "Peer connector terminated without connecting to any endpoint".
asio::awaitable<QResult<std::vector<protocol::QurelIdProto>>> peers_connector_retry(
    Runtime runtime, std::vector<protocol::EndPoint> endpoints, bool stop_at_first);
asio::awaitable<QResult<protocol::QurelIdProto>> peer_connector_retry(Runtime runtime,
                                                                      protocol::EndPoint endpoint);
// A background connector with its start-up entry. Errors: the locator inspector's;
// "Forbidden multicast endpoint in connect list!".
asio::awaitable<QResult<void>> spawn_peer_connector(Runtime runtime, protocol::EndPoint endpoint);

// ---- Reconnection.
// Tracked tasks running the retry connector (the handle is dropped; the result too).
void closed_link(const Runtime& runtime, protocol::EndPoint endpoint);
void closed_session(const Runtime& runtime, std::vector<protocol::EndPoint> endpoints);
// The rules of a lost link and of a lost transport of `session`: on an open runtime, the
// configured connect endpoints recorded in the session are reconnected. A link is matched to
// them by its destination's exact text.
void reconnect_lost_link(const Runtime& runtime, RuntimeSession& session, const links::Link& link);
void reconnect_lost_transport(const Runtime& runtime, RuntimeSession& session);
// What those rules reconnect: the lost link's destination, taken out of the session's set
// (none: nothing); the session's recorded endpoints in configuration order, the set emptied
// (a client: all its configured endpoints, the set kept; empty: nothing).
std::optional<protocol::EndPoint> endpoint_to_reconnect(const Runtime& runtime, RuntimeSession& session,
                                                        const links::Link& link);
std::vector<protocol::EndPoint> endpoints_to_reconnect(const Runtime& runtime, RuntimeSession& session);
// The connect/endpoints of the node's mode (none set: empty), copied under the lock.
std::vector<protocol::EndPoint> configured_connect_endpoints(const Runtime& runtime);

// "[a, b]": the endpoint texts of the connect errors.
std::string endpoint_list_text(const std::vector<protocol::EndPoint>& endpoints);

}  // namespace qurel::net::runtime
