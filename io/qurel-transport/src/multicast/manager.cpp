// The transport manager's multicast part: its builder, the initial sequence numbers of a new
// group transport, and the manager's operations on group listeners and transports.
#include "multicast/manager.hpp"

#include <qurel/config/config.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/log/log.hpp>
#include <qurel/task/to_completion.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_event_handler.hpp>

#include <algorithm>
#include <limits>

#include "../manager.hpp"
#include "multicast/transport.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kMulticastManagerLog = "qurel::transport::multicast::manager";

// Configuration numbers are unsigned 64-bit; a duration too long to represent is no bound.
std::chrono::milliseconds multicast_millis(std::uint64_t ms) {
  using std::chrono::milliseconds;
  if (ms > static_cast<std::uint64_t>(milliseconds::max().count())) return milliseconds::max();
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

std::size_t multicast_count(std::uint64_t n) {
  if (n > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(n);
}

bool allows(const std::vector<links::LinkKind>& protocols, links::LinkKind kind) {
  return std::find(protocols.begin(), protocols.end(), kind) != protocols.end();
}

}  // namespace

TransportManagerBuilderMulticast TransportManagerBuilderMulticast::from_config(TransportManagerBuilderMulticast builder,
                                                                               const config::Config& config) {
  const config::LinkTxConf& tx = config.transport.link.tx;
  const config::TransportMulticastConf& multicast = config.transport.multicast;
  builder.lease = multicast_millis(tx.lease);
  builder.keep_alive = tx.keep_alive;
  builder.join_interval.reset();
  if (multicast.join_interval) builder.join_interval = multicast_millis(*multicast.join_interval);
  builder.max_sessions.reset();
  if (multicast.max_sessions) builder.max_sessions = multicast_count(*multicast.max_sessions);
  builder.is_qos = multicast.qos.enabled;
  return builder;
}

std::pair<MulticastTransportSettings, TransportManagerStateMulticast> TransportManagerBuilderMulticast::build() && {
  MulticastTransportSettings settings;
  settings.lease = lease;
  settings.join_interval = join_interval.value_or(kDefaultJoinInterval);
  settings.keep_alive = keep_alive;
  settings.max_sessions = max_sessions.value_or(kDefaultMaxSessions);
  settings.is_qos = is_qos;
  settings.is_compression = is_compression;
  return {settings, TransportManagerStateMulticast{}};
}

std::vector<message::PrioritySn> draw_initial_sns(crypto::ChaCha20Generator& prng, protocol::Bits resolution,
                                                  bool is_qos) {
  // Every mask is 2^k - 1, so the masked draw is uniform over [0, mask].
  const std::uint32_t mask = protocol::bits_mask(resolution);
  std::vector<message::PrioritySn> sns(is_qos ? protocol::kPriorityCount : 1);
  for (message::PrioritySn& sn : sns) {
    sn.reliable = prng.next32() & mask;
    sn.best_effort = prng.next32() & mask;
  }
  return sns;
}

asio::awaitable<QResult<void>> del_transport_multicast(TransportManagerStateMulticast state, protocol::Locator locator) {
  auto locked = co_await state.transports->lock();
  TransportMulticastTable& transports = locked->transports;
  const bool removed = transports.erase(locator) > 0;
  // The kind's link manager goes with the kind's last transport.
  if (const QResult<links::LinkKind> kind = links::link_kind_try_from(locator)) {
    const bool kind_in_use = std::any_of(transports.begin(), transports.end(), [&](const auto& entry) {
      const QResult<links::LinkKind> other = links::link_kind_try_from(entry.first);
      return other && *other == *kind;
    });
    if (!kind_in_use) {
      auto protocols = co_await state.protocols->lock();
      protocols->erase(*kind);
    }
  }
  if (!removed) {
    QError error = QERR("Can not delete the transport for locator: {}", locator);
    QLOG(trace, kMulticastManagerLog, "{}", error);
    co_return std::unexpected(std::move(error));
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<links::LinkManagerMulticast>> new_link_manager_multicast(
    std::shared_ptr<TransportManagerInner> inner, protocol::EndPoint endpoint) {
  const QResult<links::LinkKind> kind = links::link_kind_try_from(endpoint);
  if (!kind) co_return std::unexpected(kind.error());
  const std::vector<links::LinkKind>& protocols = inner->config->protocols;
  if (!allows(protocols, *kind)) {
    co_return std::unexpected(
        QError::of(UnsupportedProtocol{},
                   fmt::format("Unsupported link: {}. Supported links are: {}", *kind, protocols_text(protocols))));
  }
  auto table = co_await inner->state.multicast.protocols->lock();
  if (auto found = table->find(*kind); found != table->end()) co_return found->second;
  QResult<links::LinkManagerMulticast> made = links::LinkManagerBuilderMulticast::make(*kind);
  if (!made) co_return std::unexpected(std::move(made.error()));
  table->emplace(*kind, *made);
  co_return *made;
}

namespace {

// Closes a link that no transport took; a failure to close changes nothing for the caller.
asio::awaitable<void> release_group_link(links::LinkMulticast link) {
  const QResult<void> closed = co_await link->close();
  (void)closed;
}

// The transport over a freshly opened group link, in the order the rest relies on: made,
// transmitting, in the table, given its event handler, receiving.
asio::awaitable<QResult<TransportMulticast>> establish_multicast(std::shared_ptr<TransportManagerInner> inner,
                                                                 links::LinkMulticast link) {
  const TransportManagerConfig& config = *inner->config;
  BatchConfig batch;
  batch.mtu = std::min(config.batch_size, kMulticastMaxBatchSize);
  batch.is_compression = config.multicast.is_compression;
  TransportLinkMulticast group = TransportLinkMulticast::create(link, batch);
  std::vector<message::PrioritySn> sns;
  {
    auto prng = co_await inner->prng.lock();
    sns = draw_initial_sns(*prng, config.frame_resolution(), config.multicast.is_qos);
  }
  std::optional<MulticastTransportShmContext> shm;
  if (inner->state.shm_context) {
    shm = MulticastTransportShmContext{inner->state.shm_context->reader(), inner->state.shm_context->provider()};
  }
  TransportManagerMulticastRef ref{inner->config, inner->state.multicast, inner->task_controller};
  TransportConfigMulticast transport_config{config.frame_resolution(), std::move(sns), std::move(group), std::move(shm)};
  std::shared_ptr<TransportMulticastInner> transport;
  QResult<void> tx_started;
  if (inner->before_transport_insert) co_await inner->before_transport_insert();
  {
    // Held from the lookup to the insertion: one transport per group, however many opens race.
    auto locked = co_await inner->state.multicast.transports->lock();
    TransportMulticastTable& transports = locked->transports;
    const protocol::Locator& locator = link->get_dst();
    if (locked->closing) {
      // The close has taken or is taking every transport out; one made now would outlive it.
      QError error = manager_closed_error(fmt::format("multicast transport on {}", locator));
      QLOG(debug, kMulticastManagerLog, "{}", error.message());
      co_await release_group_link(link);
      co_return std::unexpected(std::move(error));
    }
    if (transports.contains(locator)) {
      co_await release_group_link(link);
      co_return std::unexpected(QError::of(TransportExists{}, fmt::format("A Multicast transport on {} already exist!", locator)));
    }
    QResult<std::shared_ptr<TransportMulticastInner>> made =
        TransportMulticastInner::make(std::move(ref), std::move(transport_config));
    if (!made) {
      co_await release_group_link(link);
      co_return std::unexpected(std::move(made.error()));
    }
    transport = std::move(*made);
    tx_started = transport->start_tx();
    if (tx_started) transports.emplace(locator, transport);
  }
  if (!tx_started) {
    // Out of the table's lock: the deletion takes it.
    co_await transport->delete_transport();
    co_return std::unexpected(std::move(tx_started.error()));
  }
  const TransportMulticast handle(transport);
  QResult<std::shared_ptr<TransportMulticastEventHandler>> callback = config.handler->new_multicast(handle);
  QResult<void> started = callback ? QResult<void>{} : QResult<void>(std::unexpected(callback.error()));
  if (callback) {
    transport->set_callback(std::move(*callback));
    started = transport->start_rx();
  }
  if (!started) {
    // Stopping the tasks alone would leave a transport without tasks in the table, refusing
    // every later open of the group: it leaves the table and its link is closed.
    QLOG(debug, kMulticastManagerLog, "Multicast transport on {} not opened: {}", transport->locator(),
         started.error());
    co_await transport->delete_transport();
    co_return std::unexpected(std::move(started.error()));
  }
  co_return handle;
}

}  // namespace

asio::awaitable<QResult<TransportMulticast>> open_transport_multicast(std::shared_ptr<TransportManagerInner> inner,
                                                                      protocol::EndPoint endpoint) {
  const QResult<links::LinkKind> kind = supported_kind(*inner->config, endpoint);
  if (!kind) co_return std::unexpected(kind.error());
  protocol::Locator locator = endpoint.to_locator();
  const QResult<bool> multicast = co_await links::LocatorInspector::is_multicast(std::move(locator));
  if (!multicast) co_return std::unexpected(multicast.error());
  if (!*multicast) {
    co_return std::unexpected(QERR("Can not open a multicast transport with a unicast endpoint: {}.", endpoint));
  }
  QResult<links::LinkManagerMulticast> manager = co_await new_link_manager_multicast(inner, endpoint);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  QResult<protocol::EndPoint> merged = merged_endpoint(*inner->config, endpoint);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  QResult<links::LinkMulticast> link = co_await (*manager)->new_link(std::move(*merged));
  if (!link) co_return std::unexpected(std::move(link.error()));
  // To its end once the link is open: cut short, a failed step's deletion could leave the
  // transport in the table.
  co_return co_await task::to_completion(establish_multicast(std::move(inner), std::move(*link)));
}

asio::awaitable<QResult<protocol::Locator>> add_listener_multicast(std::shared_ptr<TransportManagerInner> inner,
                                                                   protocol::EndPoint endpoint) {
  protocol::Locator locator = endpoint.to_locator();
  QResult<TransportMulticast> opened = co_await open_transport_multicast(std::move(inner), std::move(endpoint));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return locator;
}

asio::awaitable<std::vector<protocol::Locator>> get_locators_multicast(TransportManagerStateMulticast state) {
  std::vector<protocol::Locator> out;
  auto transports = co_await state.transports->lock();
  for (const auto& [locator, transport] : transports->transports) out.push_back(locator);
  co_return out;
}

asio::awaitable<std::vector<TransportMulticast>> get_transports_multicast(TransportManagerStateMulticast state) {
  std::vector<TransportMulticast> out;
  auto transports = co_await state.transports->lock();
  for (const auto& [locator, transport] : transports->transports) out.emplace_back(transport);
  co_return out;
}

}  // namespace qurel::transport
