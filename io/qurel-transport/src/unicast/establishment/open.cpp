// The opening handshake: a link to the endpoint, InitSyn out, InitAck in, OpenSyn out with the
// echoed cookie, OpenAck in, then the transport, all within the open timeout.
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/log/log.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/transport_errors.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "../../manager.hpp"
#include "handshake.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kOpenLog = "qurel::transport::unicast::establishment::open";

using establishment::OpenNegotiation;
using establishment::StepError;
using establishment::StepResult;
using Inner = std::shared_ptr<TransportManagerInner>;
namespace close_reason = message::close_reason;

// The opener's four steps over the link.
class OpenLink {
 public:
  OpenLink(const TransportLinkUnicast& link, OpenNegotiation& negotiation)
      : link_(link), negotiation_(negotiation), text_(link.to_string()) {}

  asio::awaitable<StepResult<void>> send_init_syn() {
    StepResult<message::InitSyn> syn = negotiation_.make_init_syn();
    if (!syn) co_return std::unexpected(std::move(syn.error()));
    const message::TransportMessage msg{std::move(*syn)};
    QLOG(trace, kOpenLog, "Establishment Open InitSyn: {}. Sent: {}", text_, establishment::message_text(msg));
    QResult<std::size_t> sent = co_await link_.send(msg);
    if (!sent) co_return std::unexpected(StepError{std::move(sent.error()), close_reason::kGeneric});
    co_return StepResult<void>{};
  }

  asio::awaitable<StepResult<void>> recv_init_ack() {
    QResult<message::TransportMessage> got = co_await link_.recv();
    if (!got) co_return std::unexpected(StepError{std::move(got.error()), close_reason::kInvalid});
    QLOG(trace, kOpenLog, "Establishment Open InitAck: {}. Received: {}", text_, establishment::message_text(*got));
    if (const auto* ack = std::get_if<message::InitAck>(&got->body)) co_return negotiation_.take_init_ack(*ack, text_);
    if (const auto* close = std::get_if<message::Close>(&got->body)) {
      QError error = QError::of(
          RefusedByPeer{close->reason},
          fmt::format("Received a close message (reason {}) in response to an InitSyn on: {}", close->reason, text_));
      log_close(close->reason, error);
      co_return std::unexpected(StepError{std::move(error), std::nullopt});
    }
    QError error = QERR("Received an invalid message in response to an InitSyn on {}: {}", text_,
                        establishment::message_text(*got));
    QLOG(error, kOpenLog, "{}", error.message());
    co_return std::unexpected(StepError{std::move(error), close_reason::kInvalid});
  }

  asio::awaitable<StepResult<void>> send_open_syn() {
    std::vector<links::Link> described{links::Link::new_unicast(link_.link(), std::nullopt, std::nullopt)};
    StepResult<message::OpenSyn> syn = negotiation_.make_open_syn(std::move(described));
    if (!syn) co_return std::unexpected(std::move(syn.error()));
    const message::TransportMessage msg{std::move(*syn)};
    QResult<std::size_t> sent = co_await link_.send(msg);
    if (!sent) co_return std::unexpected(StepError{std::move(sent.error()), close_reason::kGeneric});
    QLOG(trace, kOpenLog, "Establishment Open OpenSyn: {}. Sent: {}", text_, establishment::message_text(msg));
    co_return StepResult<void>{};
  }

  asio::awaitable<StepResult<void>> recv_open_ack() {
    QResult<message::TransportMessage> got = co_await link_.recv();
    if (!got) co_return std::unexpected(StepError{std::move(got.error()), close_reason::kInvalid});
    QLOG(trace, kOpenLog, "Establishment Open OpenAck: {}. Received: {}", text_, establishment::message_text(*got));
    if (const auto* ack = std::get_if<message::OpenAck>(&got->body)) co_return negotiation_.take_open_ack(*ack);
    if (const auto* close = std::get_if<message::Close>(&got->body)) {
      QError error = QError::of(RefusedByPeer{close->reason},
                                fmt::format("Received a close message (reason {}) in response to an OpenSyn on: {}",
                                            message::close_reason_name(close->reason), link_.link().debug_string()));
      log_close(close->reason, error);
      co_return std::unexpected(StepError{std::move(error), std::nullopt});
    }
    QError error = QERR("Received an invalid message in response to an OpenSyn on {}: {}", text_,
                        establishment::message_text(*got));
    QLOG(error, kOpenLog, "{}", error.message());
    co_return std::unexpected(StepError{std::move(error), close_reason::kInvalid});
  }

  asio::awaitable<StepResult<void>> run() {
    if (StepResult<void> r = co_await send_init_syn(); !r) co_return r;
    if (StepResult<void> r = co_await recv_init_ack(); !r) co_return r;
    if (StepResult<void> r = co_await send_open_syn(); !r) co_return r;
    co_return co_await recv_open_ack();
  }

 private:
  static void log_close(std::uint8_t reason, const QError& error) {
    if (reason == close_reason::kMaxLinks) {
      QLOG(debug, kOpenLog, "{}", error.message());
    } else {
      QLOG(error, kOpenLog, "{}", error.message());
    }
  }

  const TransportLinkUnicast& link_;
  OpenNegotiation& negotiation_;
  const std::string text_;
};

asio::awaitable<QResult<TransportUnicast>> open_link(protocol::EndPoint endpoint, links::LinkUnicast link, Inner inner) {
  using Direction = TransportLinkUnicastDirection;
  TransportLinkUnicast transport_link =
      TransportLinkUnicast::create(link, establishment::handshake_link_config(link, Direction::Outbound));
  const establishment::HandshakeSettings settings = establishment::settings_of(*inner);
  std::optional<OpenNegotiation> negotiation;
  {
    auto prng = co_await inner->prng.lock();
    QResult<OpenNegotiation> made =
        OpenNegotiation::create(settings, endpoint, transport_link.config().batch.mtu, *prng);
    if (!made) co_return std::unexpected(std::move(made.error()));
    negotiation.emplace(std::move(*made));
  }
  OpenLink steps(transport_link, *negotiation);
  StepResult<void> done = co_await steps.run();
  if (!done) {
    StepError failure = std::move(done.error());
    // Logged as on the accepting side: a refusal of our own (the bound callback's) is
    // otherwise seen only by the caller.
    QLOG(debug, kOpenLog, "{}", failure.error.message());
    co_return std::unexpected(co_await establishment::fail_step(transport_link, std::move(failure)));
  }

  TransportConfigUnicast config = negotiation->transport_config();
  std::optional<message::OpenAck> pending = std::nullopt;
  auto handing = establishment::hand_over(std::move(inner), std::move(link), std::move(transport_link),
                                          Direction::Outbound, *negotiation, std::move(config), std::move(pending));
  co_return co_await std::move(handing);
}

// Under the open timeout: the link, then the handshake on it.
asio::awaitable<QResult<TransportUnicast>> connect_and_open(links::LinkManagerUnicast manager,
                                                            protocol::EndPoint endpoint, Inner inner) {
  protocol::EndPoint target = endpoint;
  QResult<links::LinkUnicast> link = co_await manager->new_link(std::move(target));
  if (!link) co_return std::unexpected(std::move(link.error()));
  co_return co_await open_link(std::move(endpoint), std::move(*link), std::move(inner));
}

asio::awaitable<QResult<TransportUnicast>> open_unicast(Inner inner, protocol::EndPoint endpoint) {
  protocol::Locator locator = endpoint.to_locator();
  const QResult<bool> multicast = co_await links::LocatorInspector::is_multicast(std::move(locator));
  if (!multicast) co_return std::unexpected(multicast.error());
  if (*multicast) {
    co_return std::unexpected(QERR("Can not open a unicast transport with a multicast endpoint: {}.", endpoint));
  }
  const TransportManager manager = TransportManagerAccess::handle(inner);
  protocol::EndPoint for_manager = endpoint;
  QResult<links::LinkManagerUnicast> link_manager = co_await manager.new_link_manager_unicast(std::move(for_manager));
  if (!link_manager) co_return std::unexpected(std::move(link_manager.error()));
  QResult<protocol::EndPoint> merged = merged_endpoint(*inner->config, endpoint);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  const std::chrono::milliseconds timeout = inner->config->unicast.open_timeout;
  auto operation = connect_and_open(std::move(*link_manager), std::move(*merged), inner);
  std::optional<QResult<TransportUnicast>> done = co_await establishment::within_deadline(timeout, std::move(operation));
  if (!done) co_return std::unexpected(QError::of(OpenTimedOut{}, "deadline has elapsed"));
  co_return std::move(*done);
}

}  // namespace

asio::awaitable<QResult<TransportUnicast>> TransportManager::open_transport_unicast(protocol::EndPoint endpoint) const {
  return open_unicast(inner_, std::move(endpoint));
}

}  // namespace qurel::transport
