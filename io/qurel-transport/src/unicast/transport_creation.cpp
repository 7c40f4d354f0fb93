// The end of both handshakes: a handshaken link becomes a new transport of the peer, or joins
// the transport the peer already has. Every failure tells the peer why with a Close reason.
#include <qurel/log/log.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/task/to_completion.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_event_handler.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <variant>

#include "../manager.hpp"
#include "unicast/lowlatency/transport.hpp"
#include "unicast/transport_creation.hpp"
#include "unicast/transport_unicast_inner.hpp"
#include "unicast/universal/transport.hpp"

namespace qurel::transport {

namespace close_reason = message::close_reason;

// A set-up step's failure: close the link(s), or close the whole transport, with `reason`.
struct LinkFailed {
  QError error;
  TransportLinkUnicast link;
  std::optional<TransportLinkUnicast> second;
  std::uint8_t reason;
};

struct TransportFailed {
  QError error;
  std::shared_ptr<TransportUnicastInner> transport;
  std::uint8_t reason;
};

using TransportSetupError = std::variant<LinkFailed, TransportFailed>;

namespace {

constexpr std::string_view kCreationLog = "qurel::transport::unicast::manager";

using Inner = std::shared_ptr<TransportManagerInner>;

TransportSetupError link_failed(QError error, LinkUnicastWithOpenAck link, std::uint8_t reason) {
  auto [primary, second] = std::move(link).fail();
  return LinkFailed{std::move(error), std::move(primary), std::move(second), reason};
}

// Drops what add_link handed over and was not used: the start actions unrun, the transport's
// add-link lock released (closing the transport needs it).
void drop(AddLinkSuccess& added) {
  added.start_tx = nullptr;
  added.start_rx = nullptr;
  added.guard.reset();
}

// Carries the failure out and returns its error; the closes' own outcomes are not reported.
asio::awaitable<QResult<TransportUnicast>> conclude(TransportSetupError failure) {
  if (auto* transport = std::get_if<TransportFailed>(&failure)) {
    const QResult<void> closed = co_await transport->transport->close(transport->reason);
    (void)closed;
    co_return std::unexpected(std::move(transport->error));
  }
  auto& link = std::get<LinkFailed>(failure);
  const QResult<void> closed = co_await link.link.close(link.reason);
  (void)closed;
  if (link.second) {
    const QResult<void> second_closed = co_await link.second->close(link.reason);
    (void)second_closed;
  }
  co_return std::unexpected(std::move(link.error));
}

// The one place that chooses the kind of a new transport.
QResult<std::shared_ptr<TransportUnicastInner>> make_transport(TransportManagerRef manager,
                                                               const TransportConfigUnicast& config,
                                                               std::optional<UnicastTransportShmContext> shm) {
  if (config.is_lowlatency) {
    QLOG(debug, kCreationLog, "Will use LowLatency transport!");
    return std::shared_ptr<TransportUnicastInner>(
        TransportUnicastLowlatency::make(std::move(manager), config, std::move(shm)));
  }
  QLOG(debug, kCreationLog, "Will use Universal transport!");
  QResult<std::shared_ptr<TransportUnicastUniversal>> made =
      TransportUnicastUniversal::make(std::move(manager), config, std::move(shm));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::shared_ptr<TransportUnicastInner>(std::move(*made));
}

QResult<void> announce_transport(const TransportManagerConfig& config,
                                 const std::shared_ptr<TransportUnicastInner>& transport) {
  if (!config.handler) return std::unexpected(QERR("The transport manager has no event handler"));
  return TransportUnicastTable::notify_new_transport_unicast(*config.handler, transport);
}

// The link told to the runtime, then its receive side started and the transport's add-link
// lock released.
asio::awaitable<QResult<TransportUnicast>> announce_link_and_receive(std::shared_ptr<TransportUnicastInner> transport,
                                                                     AddLinkSuccess added, links::Link link) {
  QResult<void> linked = co_await TransportUnicastTable::notify_new_link_unicast(transport, link);
  if (!linked) {
    drop(added);
    TransportSetupError failure = TransportFailed{std::move(linked.error()), transport, close_reason::kGeneric};
    co_return co_await conclude(std::move(failure));
  }
  added.start_rx();
  drop(added);
  co_return TransportUnicast(transport);
}

// From the new transport's insertion into the table on.
asio::awaitable<QResult<TransportUnicast>> start_new_transport(Inner inner,
                                                               std::shared_ptr<TransportUnicastInner> transport,
                                                               AddLinkSuccess added, links::Link link) {
  added.start_tx();
  added.start_tx = nullptr;
  if (QResult<void> told = announce_transport(*inner->config, transport); !told) {
    drop(added);
    TransportSetupError failure = TransportFailed{std::move(told.error()), transport, close_reason::kGeneric};
    co_return co_await conclude(std::move(failure));
  }
  QResult<TransportUnicast> started = co_await announce_link_and_receive(transport, std::move(added), std::move(link));
  if (!started) co_return started;
  const TransportConfigUnicast& c = transport->get_config();
  QLOG(debug, kCreationLog,
       "New transport opened between {} and {} - whatami: {}, sn resolution: {}, initial sn: {}, qos: {}, shm: {}, "
       "multilink: {}, lowlatency: {}",
       inner->config->qid, c.qid, c.whatami, protocol::bits_debug_name(c.sn_resolution), c.tx_initial_sn, c.is_qos,
       c.shm ? fmt::format("Some({})", c.shm->partner_protocols()) : std::string("None"), c.multilink.has_value(),
       c.is_lowlatency);
  co_return started;
}

// From the further link's admission by the transport on.
asio::awaitable<QResult<TransportUnicast>> start_joined_link(std::shared_ptr<TransportUnicastInner> transport,
                                                             AddLinkSuccess added) {
  links::Link link = added.open_ack.link();
  QResult<void> sent = co_await std::move(added.open_ack).send_open_ack();
  if (!sent) {
    drop(added);
    TransportSetupError failure = TransportFailed{std::move(sent.error()), transport, close_reason::kGeneric};
    co_return co_await conclude(std::move(failure));
  }
  added.start_tx();
  added.start_tx = nullptr;
  co_return co_await announce_link_and_receive(std::move(transport), std::move(added), std::move(link));
}

asio::awaitable<QResult<TransportUnicast>> join_transport(std::shared_ptr<TransportUnicastInner> transport,
                                                          TransportConfigUnicast config, LinkUnicastWithOpenAck link,
                                                          std::uint32_t peer_initial_sn,
                                                          std::chrono::milliseconds peer_lease) {
  if (config != transport->get_config()) {
    QError error = QError::of(TransportExists{}, fmt::format("Transport with peer {} already exist. Invalid config: {}. Expected: {}.",
                                                             config.qid, config, transport->get_config()));
    QLOG(trace, kCreationLog, "{}", error.message());
    TransportSetupError failure = link_failed(std::move(error), std::move(link), close_reason::kInvalid);
    co_return co_await conclude(std::move(failure));
  }
  AddLinkResult added = co_await transport->add_link(std::move(link), peer_initial_sn, peer_lease);
  if (!added) {
    AddLinkFailure& f = added.error();
    TransportSetupError failure = LinkFailed{std::move(f.error), std::move(f.link), std::move(f.second), f.reason};
    co_return co_await conclude(std::move(failure));
  }
  // From here on to its end even when the caller is cancelled (a handshake's deadline): once
  // a link is part of a transport, stopping half-way would leave the transport with its
  // transmit side running and nothing reading.
  auto rest = start_joined_link(std::move(transport), std::move(*added));
  co_return co_await task::to_completion(std::move(rest));
}

asio::awaitable<QResult<TransportUnicast>> init_transport(Inner inner, TransportConfigUnicast config,
                                                          LinkUnicastWithOpenAck link, std::uint32_t peer_initial_sn,
                                                          std::chrono::milliseconds peer_lease) {
  const TransportManagerConfig& own = *inner->config;
  if (inner->before_transport_insert) co_await inner->before_transport_insert();
  // Held from the lookup to the insertion: establishments of new transports are serialised,
  // and a second link of a peer being set up waits, then joins.
  auto locked = co_await inner->state.unicast.transports->lock();
  TransportUnicastTable::Map& table = locked->transports;
  std::optional<TransportSetupError> refused;
  if (locked->closing) {
    // The close has taken or is taking every transport out; one made now would outlive it.
    QError error = manager_closed_error(fmt::format("transport with peer: {}", config.qid));
    QLOG(debug, kCreationLog, "{}", error.message());
    refused = link_failed(std::move(error), std::move(link), close_reason::kGeneric);
  } else if (auto found = table.find(config.qid); found != table.end()) {
    std::shared_ptr<TransportUnicastInner> existing = found->second;
    locked.unlock();
    co_return co_await join_transport(std::move(existing), std::move(config), std::move(link), peer_initial_sn,
                                      peer_lease);
  } else if (own.qid == config.qid) {
    QError error = QError::of(ConnectionToSelf{}, fmt::format("{} Attempt to establish transport to itself", config.qid));
    QLOG(warn, kCreationLog, "{}", error.message());
    refused = link_failed(std::move(error), std::move(link), close_reason::kConnectionToSelf);
  } else if (table.size() >= own.unicast.max_sessions) {
    QError error = QError::of(TooManyTransports{}, fmt::format("Max transports reached ({}). Denying new transport with peer: {}",
                                                               own.unicast.max_sessions, config.qid));
    QLOG(trace, kCreationLog, "{}", error.message());
    refused = link_failed(std::move(error), std::move(link), close_reason::kInvalid);
  }
  if (refused) {
    locked.unlock();
    co_return co_await conclude(std::move(*refused));
  }

  std::optional<UnicastTransportShmContext> shm;
  if (config.shm && inner->state.shm_context) {
    const ShmContext& context = *inner->state.shm_context;
    shm = UnicastTransportShmContext{context.reader(), *config.shm,
                                     config.shm->supports_protocol(0) ? context.provider() : nullptr};
  }
  QResult<std::shared_ptr<TransportUnicastInner>> made = make_transport(inner->ref(), config, std::move(shm));
  if (!made) {
    locked.unlock();
    TransportSetupError failure = link_failed(std::move(made.error()), std::move(link), close_reason::kInvalid);
    co_return co_await conclude(std::move(failure));
  }
  std::shared_ptr<TransportUnicastInner> transport = std::move(*made);

  AddLinkResult added = co_await transport->add_link(std::move(link), peer_initial_sn, peer_lease);
  if (!added) {
    locked.unlock();
    AddLinkFailure& f = added.error();
    const QResult<void> closed = co_await transport->close(f.reason);
    (void)closed;
    TransportSetupError failure = LinkFailed{std::move(f.error), std::move(f.link), std::move(f.second), f.reason};
    co_return co_await conclude(std::move(failure));
  }
  links::Link description = added->open_ack.link();
  QResult<void> sent = co_await std::move(added->open_ack).send_open_ack();
  if (!sent) {
    locked.unlock();
    drop(*added);
    TransportSetupError failure = TransportFailed{std::move(sent.error()), transport, close_reason::kGeneric};
    co_return co_await conclude(std::move(failure));
  }
  table.emplace(config.qid, transport);
  locked.unlock();
  // To its end, as a joined link's start.
  auto rest = start_new_transport(std::move(inner), std::move(transport), std::move(*added), std::move(description));
  co_return co_await task::to_completion(std::move(rest));
}

}  // namespace

asio::awaitable<QResult<TransportUnicast>> init_transport_unicast(std::shared_ptr<TransportManagerInner> manager,
                                                                  TransportConfigUnicast config,
                                                                  LinkUnicastWithOpenAck link,
                                                                  std::uint32_t peer_initial_sn,
                                                                  std::chrono::milliseconds peer_lease) {
  return init_transport(std::move(manager), std::move(config), std::move(link), peer_initial_sn, peer_lease);
}

}  // namespace qurel::transport
