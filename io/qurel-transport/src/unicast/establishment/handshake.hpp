// What the opening and accepting handshakes share: the manager's settings as the negotiation
// reads them, the deadline an establishment runs under, the end of a failed step, and the
// accept task the manager starts.
// Thread safety: free functions; each handshake owns what it passes them.
#pragma once

#include <qurel/links/link_unicast.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/result/result.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/transport/internal/unicast/link.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "negotiation.hpp"

namespace qurel::transport {

struct TransportManagerInner;

namespace establishment {

// The manager's handshake settings; they point into `inner`, which must outlive them.
HandshakeSettings settings_of(const TransportManagerInner& inner);

// Runs `operation` until it ends or `timeout` passes (a negative timeout, or one beyond the
// clock's range, is none). When the deadline comes first the operation is cancelled where it
// waits; its result is still returned when it had already succeeded (a transport that exists
// is never thrown away), and nothing otherwise. Made for a transport and for a message.
template <class T>
asio::awaitable<std::optional<QResult<T>>> within_deadline(std::chrono::milliseconds timeout,
                                                           asio::awaitable<QResult<T>> operation);
extern template asio::awaitable<std::optional<QResult<TransportUnicast>>> within_deadline(
    std::chrono::milliseconds, asio::awaitable<QResult<TransportUnicast>>);
extern template asio::awaitable<std::optional<QResult<message::TransportMessage>>> within_deadline(
    std::chrono::milliseconds, asio::awaitable<QResult<message::TransportMessage>>);

// The end of a failed step: with a reason the peer gets a Close first, then the link is closed
// (outcomes ignored). A cancelled handshake (its deadline passed) sends no Close: the link is
// just closed. Returns the step's error.
asio::awaitable<QError> fail_step(const TransportLinkUnicast& link, StepError failure);

// The message's display text for the trace lines of the handshake.
std::string message_text(const message::TransportMessage& msg);

// The link's transport configuration during and after the handshake.
TransportLinkUnicastConfig handshake_link_config(const links::LinkUnicast& link,
                                                 TransportLinkUnicastDirection direction);

// The end of a handshake that succeeded: the link reconfigured with the negotiated batch
// settings, priorities and reliability (a pair's secondary link as a second transport link
// with its own MTU capped by the manager's batch size), handed to init_transport_unicast,
// whose error is returned unchanged. `open_ack` is the acceptor's, still to be sent.
asio::awaitable<QResult<TransportUnicast>> hand_over(std::shared_ptr<TransportManagerInner> inner,
                                                     links::LinkUnicast link, TransportLinkUnicast transport_link,
                                                     TransportLinkUnicastDirection direction,
                                                     const Negotiation& negotiation, TransportConfigUnicast config,
                                                     std::optional<message::OpenAck> open_ack);

}  // namespace establishment

// The accepting side (accept.cpp): one handshake of one accepted link, and the task that
// takes the links a listener posts and admits them under the pending-handshake limit. The
// task holds the manager weakly: it ends when the token is cancelled or the manager is gone.
asio::awaitable<QResult<void>> accept_link(links::LinkUnicast link, std::shared_ptr<TransportManagerInner> inner);
asio::awaitable<void> handle_new_link_unicast(std::shared_ptr<TransportManagerInner> inner, links::LinkUnicast link);
asio::awaitable<void> accept_new_links(std::weak_ptr<TransportManagerInner> manager, links::NewLinkReceiver links,
                                       task::CancellationToken token);

}  // namespace qurel::transport
