// The accepting handshake (InitSyn in, InitAck out with the sealed cookie, OpenSyn in with the
// cookie back, OpenAck built for the transport to send) and the accept task that admits the
// links listeners accept, each handshake in a task of its own under the accept timeout.
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/transport_config_unicast.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "../../manager.hpp"
#include "handshake.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kAcceptLog = "qurel::transport::unicast::establishment::accept";

using establishment::AcceptNegotiation;
using establishment::StepError;
using establishment::StepResult;
using Inner = std::shared_ptr<TransportManagerInner>;
namespace close_reason = message::close_reason;

// How long an accepted link may stay silent before its InitSyn is in: a quarter of the accept
// timeout (2.5 s by default). A peer sends it as soon as its link is up, so only a connection
// that holds a place without using it waits that long; it then frees the place well before the
// accept timeout would.
std::chrono::milliseconds first_message_bound(std::chrono::milliseconds accept_timeout) { return accept_timeout / 4; }

// The acceptor's four steps over the link. The generator is locked only around the steps'
// draws, cookie sealing and opening, never across a receive or a send.
class AcceptLink {
 public:
  AcceptLink(const TransportLinkUnicast& link, AcceptNegotiation& negotiation, TransportManagerInner& inner)
      : link_(link), negotiation_(negotiation), inner_(inner), text_(link.to_string()) {}

  asio::awaitable<StepResult<void>> recv_init_syn() {
    const std::chrono::milliseconds bound = first_message_bound(inner_.config->unicast.accept_timeout);
    std::optional<QResult<message::TransportMessage>> first =
        co_await establishment::within_deadline(bound, link_.recv());
    if (!first) {
      // Silent: dropped without a Close, as at the accept timeout.
      co_return std::unexpected(
          StepError{QERR("No InitSyn on {} within {} ms: the link is dropped", text_, bound.count()), std::nullopt});
    }
    QResult<message::TransportMessage> got = std::move(*first);
    if (!got) co_return std::unexpected(StepError{std::move(got.error()), close_reason::kInvalid});
    QLOG(trace, kAcceptLog, "Establishment Accept InitSyn: {}. Received: {}", text_,
         establishment::message_text(*got));
    const auto* syn = std::get_if<message::InitSyn>(&got->body);
    if (syn == nullptr) {
      co_return std::unexpected(StepError{QERR("Received invalid message instead of an InitSyn on {}: {}", text_,
                                               establishment::message_text(*got)),
                                          close_reason::kInvalid});
    }
    auto prng = co_await inner_.prng.lock();
    co_return negotiation_.take_init_syn(*syn, text_, *prng);
  }

  asio::awaitable<StepResult<void>> send_init_ack() {
    std::optional<StepResult<message::InitAck>> ack;
    {
      auto prng = co_await inner_.prng.lock();
      ack.emplace(negotiation_.make_init_ack(*prng));
    }
    if (!*ack) co_return std::unexpected(std::move(ack->error()));
    const message::TransportMessage msg{std::move(**ack)};
    QResult<std::size_t> sent = co_await link_.send(msg);
    if (!sent) co_return std::unexpected(StepError{std::move(sent.error()), close_reason::kGeneric});
    QLOG(trace, kAcceptLog, "Establishment Accept InitAck: {}. Sent: {}", text_, establishment::message_text(msg));
    co_return StepResult<void>{};
  }

  asio::awaitable<StepResult<void>> recv_open_syn() {
    QResult<message::TransportMessage> got = co_await link_.recv();
    if (!got) co_return std::unexpected(StepError{std::move(got.error()), close_reason::kInvalid});
    QLOG(trace, kAcceptLog, "Establishment Accept OpenSyn: {}. Received: {}", text_,
         establishment::message_text(*got));
    if (const auto* close = std::get_if<message::Close>(&got->body)) {
      QError error = QERR("Received a close message (reason {}) instead of an OpenSyn on: {}",
                          message::close_reason_name(close->reason), link_.link().debug_string());
      if (close->reason == close_reason::kMaxLinks) {
        QLOG(debug, kAcceptLog, "{}", error.message());
      } else {
        QLOG(error, kAcceptLog, "{}", error.message());
      }
      co_return std::unexpected(StepError{std::move(error), close->reason});
    }
    const auto* syn = std::get_if<message::OpenSyn>(&got->body);
    if (syn == nullptr) {
      QError error = QERR("Received invalid message instead of an OpenSyn on {}: {}", text_,
                          establishment::message_text(*got));
      QLOG(error, kAcceptLog, "{}", error.message());
      co_return std::unexpected(StepError{std::move(error), close_reason::kInvalid});
    }
    auto prng = co_await inner_.prng.lock();
    co_return negotiation_.take_open_syn(*syn, text_);
  }

  asio::awaitable<StepResult<message::OpenAck>> send_open_ack() {
    std::vector<links::Link> described{links::Link::new_unicast(link_.link(), std::nullopt, std::nullopt)};
    StepResult<message::OpenAck> ack = negotiation_.make_open_ack(std::move(described));
    if (!ack) co_return ack;
    // Written now, although the message leaves once the transport holds the link.
    QLOG(trace, kAcceptLog, "Establishment Accept OpenAck: {}. Sent: {}", text_, message::to_string(*ack));
    co_return ack;
  }

  asio::awaitable<StepResult<message::OpenAck>> run() {
    if (StepResult<void> r = co_await recv_init_syn(); !r) co_return std::unexpected(std::move(r.error()));
    if (StepResult<void> r = co_await send_init_ack(); !r) co_return std::unexpected(std::move(r.error()));
    if (StepResult<void> r = co_await recv_open_syn(); !r) co_return std::unexpected(std::move(r.error()));
    co_return co_await send_open_ack();
  }

 private:
  const TransportLinkUnicast& link_;
  AcceptNegotiation& negotiation_;
  TransportManagerInner& inner_;
  const std::string text_;
};

asio::awaitable<QResult<TransportUnicast>> accept_handshake(links::LinkUnicast link, Inner inner) {
  using Direction = TransportLinkUnicastDirection;
  const protocol::EndPoint local = link->get_src().to_endpoint();
  TransportLinkUnicast transport_link =
      TransportLinkUnicast::create(link, establishment::handshake_link_config(link, Direction::Inbound));
  const establishment::HandshakeSettings settings = establishment::settings_of(*inner);
  std::optional<AcceptNegotiation> negotiation;
  {
    auto prng = co_await inner->prng.lock();
    QResult<AcceptNegotiation> made =
        AcceptNegotiation::create(settings, local, transport_link.config().batch.mtu, *prng);
    if (!made) co_return std::unexpected(std::move(made.error()));
    negotiation.emplace(std::move(*made));
  }
  AcceptLink steps(transport_link, *negotiation, *inner);
  StepResult<message::OpenAck> open_ack = co_await steps.run();
  if (!open_ack) {
    StepError failure = std::move(open_ack.error());
    QLOG(debug, kAcceptLog, "{}", failure.error.message());
    co_return std::unexpected(co_await establishment::fail_step(transport_link, std::move(failure)));
  }

  TransportConfigUnicast config = negotiation->transport_config();
  std::optional<message::OpenAck> pending = std::move(*open_ack);
  auto handing = establishment::hand_over(std::move(inner), std::move(link), std::move(transport_link),
                                          Direction::Inbound, *negotiation, std::move(config), std::move(pending));
  QResult<TransportUnicast> made = co_await std::move(handing);
  // Logged as a step's failure is: nobody above reads the result.
  if (!made) QLOG(debug, kAcceptLog, "{}", made.error().message());
  co_return made;
}

// Admitted: `place` lives in the task's frame, so it is given back however the task ends.
asio::awaitable<void> handshake_task(Inner inner, links::LinkUnicast link,
                                     [[maybe_unused]] PendingAccepts::Place place) {
  const std::chrono::milliseconds timeout = inner->config->unicast.accept_timeout;
  auto operation = accept_handshake(link, inner);
  std::optional<QResult<TransportUnicast>> done = co_await establishment::within_deadline(timeout, std::move(operation));
  if (!done) {
    QLOG(debug, kAcceptLog, "Failed to accept link before deadline ({}ms)", timeout.count());
  }
}

asio::awaitable<void> close_refused(links::LinkUnicast link) {
  const QResult<void> closed = co_await link->close();
  (void)closed;
}

// The next link, or nothing once the token is cancelled or every sender is gone.
asio::awaitable<std::optional<links::LinkUnicast>> next_link(links::NewLinkReceiver& receiver,
                                                             const task::CancellationToken& token) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, recv_failure, link, token_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, receiver.recv(), asio::deferred),
          asio::co_spawn(executor, token.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)token_failure;
  if (order[0] != 0 || recv_failure) co_return std::nullopt;
  co_return link;
}

}  // namespace

asio::awaitable<QResult<void>> accept_link(links::LinkUnicast link, Inner inner) {
  QResult<TransportUnicast> made = co_await accept_handshake(std::move(link), std::move(inner));
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return QResult<void>{};
}

asio::awaitable<void> handle_new_link_unicast(Inner inner, links::LinkUnicast link) {
  PendingAccepts& incoming = *inner->state.unicast.incoming;
  const std::optional<std::string> source = accept_source(link);
  PendingAccepts::Verdict verdict = incoming.admit(source, PendingAccepts::Clock::now());
  if (!verdict.place) {
    if (!verdict.source_full) {
      QLOG(trace, kAcceptLog, "Closing link for preventing potential DoS: {}", link);
    } else if (verdict.report) {
      // One line per source and interval, however many links it opens.
      QLOG(warn, kAcceptLog,
           "Refused {} incoming link(s) from {} since the last report: its share of the pending handshakes is full "
           "({} of {})",
           verdict.report->refused, verdict.report->source, incoming.per_source(), incoming.total());
    }
    // Awaited before the next link is taken: the back-pressure on a flood of connections.
    co_await close_refused(std::move(link));
    co_return;
  }
  QLOG(trace, kAcceptLog, "Accepting link... {}", link);
  auto task = handshake_task(inner, std::move(link), std::move(*verdict.place));
  inner->task_controller->spawn_with_rt(runtime::QRuntime::Acc, std::move(task));
}

asio::awaitable<void> accept_new_links(std::weak_ptr<TransportManagerInner> manager, links::NewLinkReceiver links,
                                       task::CancellationToken token) {
  while (true) {
    std::optional<links::LinkUnicast> link = co_await next_link(links, token);
    if (!link) co_return;
    Inner inner = manager.lock();
    if (!inner) co_return;
    co_await handle_new_link_unicast(std::move(inner), std::move(*link));
  }
}

}  // namespace qurel::transport
