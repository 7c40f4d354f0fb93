// The listening side of the QUIC-based links: QuicServer::create turns a listen endpoint into a
// bound QUIC endpoint with its settings, and QuicAcceptor::accept_task is the listener task
// that accepts its connections, sets each one up in a task of its own and hands the links the
// link kind's callback makes to the new-link channel.
// A listener runs the QUIC implementation's default congestion control (never BBR, never a
// cap); the peer may open one bidirectional stream and, unless "multistream" is "0", seven
// unidirectional ones (none without streams).
// Thread safety: QuicServer::create may run concurrently for several listeners; an acceptor is
// consumed by its one task.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/accept_loop.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/quic_common/quic_endpoint.hpp>
#include <qurel/links/quic_common/quic_link_connection.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qurel::links::quic {

// The longest a connection's setup (its streams, then the callback) may take before the
// connection is dropped: a peer that completes its handshake and never opens its stream.
inline constexpr std::chrono::milliseconds QUIC_SETUP_TIMEOUT{10000};

struct QuicAcceptorParams {
  // The listener's token: cancelling it ends the accept loop and every setup in flight.
  task::CancellationToken token;
  NewLinkSender sender;
  // The pause after an accept failure.
  std::chrono::microseconds throttle;
  Sleeper sleep = sleep_for;
  std::chrono::milliseconds setup_timeout = QUIC_SETUP_TIMEOUT;
};


class QuicAcceptor {
 public:
  struct Shared;

  // The listener task. Traces "Ready to accept QUIC connections on: {}", then until the
  // token is cancelled takes the endpoint's handshake outcomes in turn: a failed handshake is
  // warned as "QUIC acceptor failed: {} Hint: increase the system open file limit." and
  // followed by the throttle pause ("Can not accept QUIC connections: acceptor closed" once
  // the endpoint is closed); a connection is set up in a task of its own on the acceptor
  // pool, bounded by the setup timeout, and its links are handed over in the order the setups
  // finish. A failed setup logs "Cannot accept QUIC connection: {}" at error level; a closed
  // channel logs its error. Cancellation (also during a pause) ends the task at once with
  // success and abandons the setups in flight.
  static asio::awaitable<QResult<void>> accept_task(QuicAcceptor acceptor);

  // The setup of one accepted connection: its streams (errors: "cannot initialize QUIC
  // streams: {}"), its addresses ("empty local IP"), the agreed protocol's modes, then the
  // callback's result.
  asio::awaitable<QResult<LinkUnicast>> handle_accepted_connection(QuicConn connection) const;

  explicit QuicAcceptor(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<const Shared> shared_;
};

struct QuicServer {
  // The endpoint's protocol, the listen address's host as written with the port bound, and
  // its metadata; no configuration part.
  protocol::Locator locator;
  QuicAcceptor acceptor;
  // The address bound (the system's port when 0 was asked).
  SocketAddr local;

  // Binds the listener of `endpoint`. `with_streams` off: "hq-29" alone is offered and no
  // stream allowed. `secure` off: the process's self-signed certificate, no packet protection.
  // "bind" must resolve but is never bound. Errors, in order: "Couldn't resolve QUIC locator
  // address: {}" or the resolver's; "Invalid QUIC address"; "Cannot create a new QUIC
  // listener on {addr}: {TLS settings error}"; the "multistream", "mixed_rel", "initial_mtu"
  // and "mtu_discovery_interval_secs" errors; "error parsing socket config: {}"; "Can not
  // create a new QUIC listener on {addr}: {}" (socket, of kind AddressInUse when another
  // socket holds the address; interface, DSCP, endpoint); the
  // locator's error.
  static asio::awaitable<QResult<QuicServer>> create(protocol::EndPoint endpoint, QuicAcceptorParams params,
                                                     bool with_streams, bool secure, QuicAcceptorCallback callback);
};

// The listening half of a QUIC-based link manager: binds `endpoint` (QuicServer::create with
// a child of the table's token) and registers it in `table` under the bound address, as the
// endpoint made of the locator and `endpoint`'s configuration, with its accept task handing
// links to `sender`. Returns the locator. Errors: QuicServer::create's; the table's.
asio::awaitable<QResult<protocol::Locator>> add_quic_listener(ListenersUnicastIP& table, NewLinkSender sender,
                                                              protocol::EndPoint endpoint, bool with_streams,
                                                              bool secure, std::chrono::microseconds throttle,
                                                              QuicAcceptorCallback callback);
// Removes the listener at the first address `endpoint` resolves to (a host name that resolves
// to a listened address removes that listener). Errors: get_quic_addr's; "Can not delete the
// listener because it has not been found: {}"; the ended task's.
asio::awaitable<QResult<void>> del_quic_listener(ListenersUnicastIP& table, const protocol::EndPoint& endpoint);

}  // namespace qurel::links::quic
