// The universal transport: creation, its links, deletion and the removal of one link.
#include "unicast/universal/transport.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <mutex>
#include <utility>

namespace qurel::transport {

namespace {
constexpr std::string_view kUniversalLog = "qurel::transport::unicast::universal";
}  // namespace

QResult<std::shared_ptr<TransportUnicastUniversal>> TransportUnicastUniversal::make(
    TransportManagerRef manager, TransportConfigUnicast config, std::optional<UnicastTransportShmContext> shm) {
  std::vector<TransportPriorityTx> priority_tx;
  const std::size_t tx_count = config.is_qos ? protocol::kPriorityCount : 1;
  for (std::size_t i = 0; i < tx_count; ++i) priority_tx.push_back(QTRY(TransportPriorityTx::create(config.sn_resolution)));
  std::vector<TransportPriorityRx> priority_rx;
  for (std::size_t i = 0; i < protocol::kPriorityCount; ++i) {
    priority_rx.push_back(QTRY(TransportPriorityRx::create(config.sn_resolution, manager.config->max_message_size,
                                                           manager.config->best_effort_reorder_window)));
  }
  const message::PrioritySn initial{config.tx_initial_sn, config.tx_initial_sn};
  for (const auto& tx : priority_tx) QTRY(tx.sync(initial));
  return std::shared_ptr<TransportUnicastUniversal>(new TransportUnicastUniversal(
      std::move(manager), std::move(config), std::move(priority_tx), std::move(priority_rx), std::move(shm)));
}

TransportUnicastUniversal::TransportUnicastUniversal(TransportManagerRef manager, TransportConfigUnicast config,
                                                     std::vector<TransportPriorityTx> priority_tx,
                                                     std::vector<TransportPriorityRx> priority_rx,
                                                     std::optional<UnicastTransportShmContext> shm)
    : manager_(std::move(manager)),
      config_(std::move(config)),
      priority_tx_(std::move(priority_tx)),
      priority_rx_(std::move(priority_rx)),
      shm_(std::move(shm)),
      links_(std::make_shared<const TransportLinks>()) {}

// ---------------------------------------------------------------------------------------------
// Trait operations

void TransportUnicastUniversal::set_callback(std::shared_ptr<TransportPeerEventHandler> callback) {
  callback_.set(std::move(callback));
}

std::shared_ptr<TransportPeerEventHandler> TransportUnicastUniversal::get_callback() const { return callback_.get(); }

asio::awaitable<TransportStatusGuard> TransportUnicastUniversal::get_status() { co_return co_await status_.lock(); }

std::shared_ptr<const TransportLinks> TransportUnicastUniversal::links() const { return links_.load(); }

std::vector<links::Link> TransportUnicastUniversal::get_links() const {
  const auto table = links();
  std::vector<links::Link> out;
  out.reserve(table->size());
  for (const auto& entry : *table) out.push_back(entry.link->descriptor());
  return out;
}

TransportAuthId TransportUnicastUniversal::get_auth_ids() const {
  TransportAuthId ids(config_.qid);
  for (const auto& entry : *links()) ids.push_link_auth_id(entry.link->link().link()->get_auth_id());
  ids.set_username(config_.auth_id.user);
  return ids;
}

void TransportUnicastUniversal::add_debug_fields(DebugFields& fields) const {
  fields.emplace_back("sn_resolution", std::string(protocol::bits_debug_name(config_.sn_resolution)));
}

// ---------------------------------------------------------------------------------------------
// Adding a link

QResult<void> TransportUnicastUniversal::sync(TransportStatus& status, std::uint32_t peer_initial_sn) {
  switch (status) {
    case TransportStatus::Closed: {
      QError error = QERR("Transport with peer {} is closed", config_.qid);
      QLOG(trace, kUniversalLog, "{}", error);
      return std::unexpected(std::move(error));
    }
    case TransportStatus::Init: {
      const message::PrioritySn initial{peer_initial_sn, peer_initial_sn};
      for (const auto& rx : priority_rx_) QTRY(rx.sync(initial));
      status = TransportStatus::Synced;
      return {};
    }
    case TransportStatus::Synced: return {};
  }
  return {};
}

asio::awaitable<AddLinkResult> TransportUnicastUniversal::add_link(LinkUnicastWithOpenAck link,
                                                                   std::uint32_t peer_initial_sn,
                                                                   std::chrono::milliseconds peer_lease) {
  auto guard = co_await status_.lock();
  const auto refuse = [&link](QError error, std::uint8_t reason) -> AddLinkResult {
    auto [primary, second] = std::move(link).fail();
    return std::unexpected(AddLinkFailure{std::move(error), std::move(primary), std::move(second), reason});
  };
  if (auto synced = sync(*guard, peer_initial_sn); !synced) {
    QLOG(error, kUniversalLog, "Error syncing transport with peer {}: {}", config_.qid, synced.error());
    co_return refuse(std::move(synced.error()), message::close_reason::kGeneric);
  }

  std::shared_ptr<TransportLinkUnicastUniversal> primary;
  std::shared_ptr<TransportLinkUnicastUniversal> secondary;
  std::optional<TransmissionPipelineConsumer> primary_consumer;
  std::optional<TransmissionPipelineConsumer> secondary_consumer;
  std::optional<MaybeOpenAck> open_ack;
  // The count and the new table in one update, so that two links cannot both pass the limit.
  std::optional<std::pair<std::size_t, std::size_t>> over_limit;  // count, limit
  (void)links_.update([&](const std::shared_ptr<const TransportLinks>& links) -> std::shared_ptr<const TransportLinks> {
    if (link.link.config().direction == TransportLinkUnicastDirection::Inbound) {
      std::size_t count = 0;
      for (const auto& entry : *links) {
        if (entry.mark == LinkMark::Primary &&
            entry.link->link().config().direction == TransportLinkUnicastDirection::Inbound) {
          ++count;
        }
      }
      const std::size_t limit = config_.multilink ? manager_.config->unicast.max_links : 1;
      if (count >= limit) {
        over_limit.emplace(count, limit);
        return nullptr;
      }
    }
    auto [tlink, tsecond, ack] = std::move(link).take();
    open_ack.emplace(std::move(ack));
    auto made = TransportLinkUnicastUniversal::create(*manager_.config, std::move(tlink), priority_tx_);
    primary = std::move(made.first);
    primary_consumer.emplace(std::move(made.second));
    auto table = std::make_shared<TransportLinks>(*links);
    table->push_back({primary, LinkMark::Primary});
    if (tsecond) {
      auto made2 = TransportLinkUnicastUniversal::create(*manager_.config, std::move(*tsecond), priority_tx_);
      secondary = std::move(made2.first);
      secondary_consumer.emplace(std::move(made2.second));
      table->push_back({secondary, LinkMark::Secondary});
    }
    return table;
  });
  if (over_limit) {
    QError error = QERR("Can not add Link {} with peer {}: max num of links reached ({}/{})", link.link, config_.qid,
                        over_limit->first, over_limit->second);
    co_return refuse(std::move(error), message::close_reason::kMaxLinks);
  }

  const std::uint32_t keep_alive = manager_.config->unicast.keep_alive;
  QUREL_ASSERT(keep_alive >= 1, "the keep-alive count reaching a transport is at least 1");
  const std::chrono::nanoseconds interval = manager_.config->unicast.lease / keep_alive;
  auto self = shared_from_this();
  StartAction start_tx = [self, primary, secondary, interval, pc = std::move(primary_consumer),
                          sc = std::move(secondary_consumer)]() mutable {
    primary->start_tx(self, std::move(*pc), interval);
    if (secondary) secondary->start_tx(self, std::move(*sc), interval);
  };
  StartAction start_rx = [self, primary, secondary, peer_lease] {
    primary->start_rx(self, peer_lease);
    if (secondary) secondary->start_rx(self, peer_lease);
  };
  co_return AddLinkSuccess{std::move(start_tx), std::move(start_rx), std::move(*open_ack), std::move(guard)};
}

// ---------------------------------------------------------------------------------------------
// Deleting the transport, removing a link

asio::awaitable<void> TransportUnicastUniversal::delete_transport() {
  QLOG(debug, kUniversalLog, "[{}] Closing transport with peer: {}", manager_.config->qid, config_.qid);
  auto guard = co_await status_.lock();
  *guard = TransportStatus::Closed;
  std::shared_ptr<TransportPeerEventHandler> callback;
  std::shared_ptr<const TransportLinks> taken;
  {
    auto removing = co_await removing_.lock();
    callback = callback_.take();
    taken = links_.update(
        [](const std::shared_ptr<const TransportLinks>&) { return std::make_shared<const TransportLinks>(); });
  }
  for (const auto& entry : *taken) (void)co_await entry.link->close();
  if (callback) callback->closed();
  guard.unlock();
  (void)co_await manager_.table->del_transport_unicast(config_.qid, this);
}

std::optional<std::pair<TransportLinks, RemovedLinks>> remove_link(const TransportLinks& links,
                                                                     const links::Link& link) {
  std::size_t i = 0;
  for (; i < links.size(); ++i) {
    if (links[i].link->descriptor() == link) break;
  }
  if (i == links.size()) return std::nullopt;
  TransportLinks table = links;
  RemovedLinks removed;
  const LinkMark mark = table[i].mark;
  removed.link = table[i].link;
  table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
  if (mark == LinkMark::Primary && i < table.size() && table[i].mark == LinkMark::Secondary) {
    removed.partner = table[i].link;
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
  } else if (mark == LinkMark::Secondary && i > 0) {
    removed.partner = table[i - 1].link;
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
  removed.now_empty = table.empty();
  return std::pair{std::move(table), std::move(removed)};
}

asio::awaitable<QResult<void>> TransportUnicastUniversal::del_link(links::Link link) {
  std::optional<RemovedLinks> removed_links;
  auto removing = co_await removing_.lock();
  (void)links_.update([&](const std::shared_ptr<const TransportLinks>& links) -> std::shared_ptr<const TransportLinks> {
    auto result = remove_link(*links, link);
    if (!result) return nullptr;
    removed_links = std::move(result->second);
    return std::make_shared<const TransportLinks>(std::move(result->first));
  });
  if (!removed_links) co_return std::unexpected(QERR("Can not delete Link {} with peer: {}", link, config_.qid));
  RemovedLinks removed = std::move(*removed_links);
  if (auto callback = get_callback()) {
    std::optional<links::Link> partner;
    if (removed.partner) partner = removed.partner->descriptor();
    auto job = runtime::spawn_blocking(runtime::QRuntime::Net, [callback, link, partner] {
      callback->del_link(link);
      if (partner) callback->del_link(*partner);
    });
    auto notified = co_await job.join();
    if (!notified) co_return std::unexpected(std::move(notified.error()));
  }
  removing.unlock();

  QResult<void> closed_link;
  QResult<void> closed_partner;
  if (removed.partner) {
    // Both closes run at once; each waits for its own link's tasks.
    auto executor = co_await asio::this_coro::executor;
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, removed.link->close(), asio::deferred),
            asio::co_spawn(executor, removed.partner->close(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    closed_link = std::move(r1);
    closed_partner = std::move(r2);
  } else {
    closed_link = co_await removed.link->close();
  }
  if (removed.now_empty) co_await delete_transport();
  if (!closed_link) co_return closed_link;
  co_return closed_partner;
}

}  // namespace qurel::transport
