// The multicast transport: making it, its link tasks' start and stop, its peers, and what it
// reports about itself; the public handle over it.
#include "multicast/transport.hpp"

#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/internal/shm/shm.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "manager_config.hpp"

namespace qurel::transport {

namespace {
constexpr std::string_view kMulticastLog = "qurel::transport::multicast";
}  // namespace

QResult<std::shared_ptr<TransportMulticastInner>> TransportMulticastInner::make(TransportManagerMulticastRef manager,
                                                                                TransportConfigMulticast config) {
  const std::size_t count = config.initial_sns.size();
  if (count != 1 && count != protocol::kPriorityCount) return std::unexpected(QError("Invalid QoS configuration"));
  std::vector<TransportPriorityTx> priority_tx;
  priority_tx.reserve(count);
  for (const message::PrioritySn& initial : config.initial_sns) {
    TransportPriorityTx tx = QTRY(TransportPriorityTx::create(config.sn_resolution));
    QTRY(tx.sync(initial));
    priority_tx.push_back(std::move(tx));
  }
  protocol::Locator group = config.link.link()->get_dst();
  std::shared_ptr<TransportMulticastInner> transport(new TransportMulticastInner(
      std::move(manager), config.sn_resolution, std::move(priority_tx), std::move(group), std::move(config.shm)));
  *transport->link_.write() = TransportLinkMulticastUniversal{std::move(config.link), std::nullopt, sync::Signal(),
                                                              nullptr, nullptr};
  return transport;
}

TransportMulticastInner::TransportMulticastInner(TransportManagerMulticastRef manager, protocol::Bits sn_resolution,
                                                 std::vector<TransportPriorityTx> priority_tx,
                                                 protocol::Locator locator,
                                                 std::optional<MulticastTransportShmContext> shm)
    : manager_(std::move(manager)),
      sn_resolution_(sn_resolution),
      priority_tx_(std::move(priority_tx)),
      locator_(std::move(locator)),
      shm_(std::move(shm)) {}

void TransportMulticastInner::set_callback(std::shared_ptr<TransportMulticastEventHandler> callback) {
  std::shared_ptr<TransportMulticastEventHandler> old;
  {
    auto slot = callback_.write();
    old = std::exchange(*slot, std::move(callback));
  }
  // The old handler is released outside the lock: its destructor may call back.
}

std::shared_ptr<TransportMulticastEventHandler> TransportMulticastInner::get_callback() const {
  return *callback_.read();
}

QError TransportMulticastInner::no_link_error(std::string_view what) const {
  return QERR("Can not {} of peer {}: {}", what, manager_.config->qid, locator_);
}

QResult<void> TransportMulticastInner::start_tx() {
  auto slot = link_.write();
  if (!*slot) return std::unexpected(no_link_error("start multicast Link TX"));
  TransportLinkMulticastUniversal& link = **slot;
  if (link.handle_tx) return {};
  const TransportManagerConfig& config = *manager_.config;
  const MulticastLinkTaskConfig task_config{.lease = config.multicast.lease,
                                            .join_interval = config.multicast.join_interval,
                                            .qid = config.qid,
                                            .batch_size = link.link.config().mtu,
                                            .whatami = config.whatami,
                                            .sn_resolution = config.frame_resolution(),
                                            .resolution = config.resolution,
                                            .version = config.version};
  // The numbers the first frames will carry, for the first Join.
  std::vector<message::PrioritySn> next_sns;
  next_sns.reserve(priority_tx_.size());
  for (const TransportPriorityTx& tx : priority_tx_) {
    const std::uint32_t reliable = tx.reliable().lock(kChannelLockInvariant)->sn.now();
    const std::uint32_t best_effort = tx.best_effort().lock(kChannelLockInvariant)->sn.now();
    next_sns.push_back(message::PrioritySn{reliable, best_effort});
  }
  TransmissionPipelineConf pipeline_conf = config.pipeline_conf(link.link.config());
  // Only the transmit task writes to a group: every push that leaves a batch ready wakes it.
  pipeline_conf.wake_on_push = true;
  auto [producer, consumer] = TransmissionPipeline::make(pipeline_conf, priority_tx_, false);
  link.pipeline = std::move(producer);
  auto task = multicast_tx_task(shared_from_this(), std::move(consumer), link.link.tx(), task_config,
                                std::move(next_sns));
  link.handle_tx = std::make_shared<runtime::TaskHandle<void>>(runtime::spawn(runtime::QRuntime::Tx, std::move(task)));
  return {};
}

QResult<void> TransportMulticastInner::start_rx() {
  auto slot = link_.write();
  if (!*slot) return std::unexpected(no_link_error("start multicast Link RX"));
  TransportLinkMulticastUniversal& link = **slot;
  if (link.handle_rx) return {};
  auto task = multicast_rx_task(shared_from_this(), link.link.rx(), link.signal_rx, manager_.config->rx_buffer_size,
                                link.link.config().mtu);
  link.handle_rx = std::make_shared<runtime::TaskHandle<void>>(runtime::spawn(runtime::QRuntime::Rx, std::move(task)));
  return {};
}

QResult<void> TransportMulticastInner::stop_tx() {
  auto slot = link_.write();
  if (!*slot) return std::unexpected(no_link_error("stop multicast Link TX"));
  if ((*slot)->pipeline) (*slot)->pipeline->disable();
  return {};
}

QResult<void> TransportMulticastInner::stop_rx() {
  auto slot = link_.write();
  if (!*slot) return std::unexpected(no_link_error("stop multicast Link RX"));
  (*slot)->signal_rx.trigger();
  return {};
}

void TransportMulticastInner::del_peer(const protocol::Locator& locator, std::uint8_t reason,
                                       const std::atomic<bool>* only) {
  std::optional<TransportMulticastPeer> removed;
  {
    auto peers = peers_.write();
    auto found = peers->find(locator);
    if (found == peers->end()) return;
    if (only != nullptr && found->second.is_active.get() != only) return;
    removed = std::move(found->second);
    peers->erase(found);
    QLOG(debug, kMulticastLog, "Peer {}/{}/{} has left multicast {} with reason: {}", removed->qid, removed->whatami,
         removed->locator, locator_, reason);
    removed->token.cancel();
  }
  // Outside the lock: the handler may call back into the transport.
  if (removed->handler) removed->handler->closed();
}

void TransportMulticastInner::insert_peer(TransportMulticastPeer peer) {
  std::optional<TransportMulticastPeer> replaced;
  {
    auto peers = peers_.write();
    protocol::Locator key = peer.locator;
    auto [at, inserted] = peers->try_emplace(std::move(key), std::move(peer));
    if (!inserted) {
      replaced = std::move(at->second);
      at->second = std::move(peer);
    }
  }
}

QResult<TransportLinkMulticast> TransportMulticastInner::get_link() const {
  auto slot = link_.read();
  if (!*slot) return std::unexpected(QERR("Multicast transport on {} has no link", locator_));
  return (*slot)->link;
}

QResult<std::vector<TransportPeer>> TransportMulticastInner::get_peers() const {
  const TransportLinkMulticast link = QTRY(get_link());
  const links::Link group = links::Link::new_multicast(link.link());
  std::vector<TransportPeer> out;
  auto peers = peers_.read();
  out.reserve(peers->size());
  for (const auto& [locator, peer] : *peers) {
    links::Link seen = group;
    seen.dst = peer.locator;
    out.push_back(TransportPeer{peer.qid, peer.whatami, peer.is_qos(), {std::move(seen)}, is_shm(), std::nullopt});
  }
  return out;
}

QResult<bool> TransportMulticastInner::schedule_on_link(const message::NetworkMessage& msg) const {
  std::optional<TransmissionPipelineProducer> producer;
  {
    auto slot = link_.read();
    if (!*slot) {
      QLOG(trace, kMulticastLog, "Message dropped because the transport has no links: {}", msg);
      return false;
    }
    producer = (*slot)->pipeline;
  }
  if (!producer) return false;
  const PushResult pushed = producer->push_network_message(message::NetworkMessageRef(msg));
  if (!pushed) return std::unexpected(QError::of(pushed.error()));
  return *pushed;
}

std::string TransportMulticastInner::debug_string() const {
  std::string peers_text;
  {
    auto peers = peers_.read();
    for (const auto& [locator, peer] : *peers) {
      fmt::format_to(std::back_inserter(peers_text), "(locator: {}, qid: {}, whatami: {})", peer.locator, peer.qid,
                     peer.whatami);
    }
  }
  return fmt::format("Transport Multicast {{ sn_resolution: {}, is_qos: {}, is_shm: {}, peers: \"{}\" }}",
                     protocol::bits_debug_name(sn_resolution_), is_qos(), is_shm(), peers_text);
}

// ---------------------------------------------------------------------------------------------
// TransportMulticast

QError transport_multicast_closed() { return QError::of(TransportClosed{}, "Transport multicast closed"); }

QResult<std::shared_ptr<TransportMulticastInner>> TransportMulticast::get_inner() const {
  std::shared_ptr<TransportMulticastInner> inner = inner_.lock();
  if (!inner) return std::unexpected(transport_multicast_closed());
  return inner;
}

QResult<protocol::Bits> TransportMulticast::get_sn_resolution() const { return QTRY(get_inner())->sn_resolution(); }

QResult<bool> TransportMulticast::is_qos() const { return QTRY(get_inner())->is_qos(); }

QResult<bool> TransportMulticast::is_shm() const { return QTRY(get_inner())->is_shm(); }

QResult<links::Link> TransportMulticast::get_link() const {
  const TransportLinkMulticast link = QTRY(QTRY(get_inner())->get_link());
  return links::Link::new_multicast(link.link());
}

QResult<std::vector<TransportPeer>> TransportMulticast::get_peers() const { return QTRY(get_inner())->get_peers(); }

QResult<bool> TransportMulticast::schedule(message::NetworkMessage& msg) const {
  std::shared_ptr<TransportMulticastInner> inner = QTRY(get_inner());
  // A group takes no shared-memory references: payloads go as bytes.
  shm::map_qmsg_to_partner(message::NetworkMessageMut(msg), MulticastTransportShmConfig());
  return inner->schedule_on_link(msg);
}

std::string TransportMulticast::to_string() const {
  std::shared_ptr<TransportMulticastInner> inner = inner_.lock();
  if (!inner) return transport_multicast_closed().message();
  return inner->debug_string();
}

}  // namespace qurel::transport
