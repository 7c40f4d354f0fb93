// The low-latency transport: creation, its one link, the send path and the ways it ends.
#include "unicast/lowlatency/transport.hpp"

#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/internal/common/low_latency_framing.hpp>
#include <qurel/transport/internal/shm/shm.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <span>
#include <utility>

#include "unicast/deliver.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kLowlatencyLog = "qurel::transport::unicast::lowlatency";

}  // namespace

std::shared_ptr<TransportUnicastLowlatency> TransportUnicastLowlatency::make(
    TransportManagerRef manager, TransportConfigUnicast config, std::optional<UnicastTransportShmContext> shm) {
  return std::shared_ptr<TransportUnicastLowlatency>(
      new TransportUnicastLowlatency(std::move(manager), std::move(config), std::move(shm)));
}

TransportUnicastLowlatency::TransportUnicastLowlatency(TransportManagerRef manager, TransportConfigUnicast config,
                                                       std::optional<UnicastTransportShmContext> shm)
    : manager_(std::move(manager)), config_(std::move(config)), shm_(std::move(shm)) {}

// ---------------------------------------------------------------------------------------------
// Trait operations

void TransportUnicastLowlatency::set_callback(std::shared_ptr<TransportPeerEventHandler> callback) {
  callback_.set(std::move(callback));
}

std::shared_ptr<TransportPeerEventHandler> TransportUnicastLowlatency::get_callback() const { return callback_.get(); }

asio::awaitable<TransportStatusGuard> TransportUnicastLowlatency::get_status() { co_return co_await status_.lock(); }

std::shared_ptr<const TransportLinkUnicast> TransportUnicastLowlatency::link() const {
  sync::MutexLock lock(link_mutex_);
  return link_;
}

std::vector<links::Link> TransportUnicastLowlatency::get_links() const {
  const auto current = link();
  if (!current) return {};
  return {links::Link::new_unicast(current->link(), current->config().priorities, current->config().reliability)};
}

TransportAuthId TransportUnicastLowlatency::get_auth_ids() const {
  TransportAuthId ids(config_.qid);
  if (const auto current = link()) ids.push_link_auth_id(current->link()->get_auth_id());
  ids.set_username(config_.auth_id.user);
  return ids;
}

void TransportUnicastLowlatency::add_debug_fields(DebugFields&) const {}

// ---------------------------------------------------------------------------------------------
// Adding the link

asio::awaitable<AddLinkResult> TransportUnicastLowlatency::add_link(LinkUnicastWithOpenAck link, std::uint32_t,
                                                                    std::chrono::milliseconds peer_lease) {
  QLOG(trace, kLowlatencyLog, "Adding link: {}", link.to_string());
  auto guard = co_await status_.lock();
  const auto refuse = [&link](QError error) -> AddLinkResult {
    auto [primary, second] = std::move(link).fail();
    return std::unexpected(
        AddLinkFailure{std::move(error), std::move(primary), std::move(second), message::close_reason::kGeneric});
  };
  if (*guard == TransportStatus::Closed) {
    QError error = QERR("Transport with peer {} is closed", config_.qid);
    QLOG(trace, kLowlatencyLog, "{}", error);
    QLOG(error, kLowlatencyLog, "Error syncing transport with peer {}: {}", config_.qid, error);
    co_return refuse(std::move(error));
  }
  // No sequence numbers to synchronise: the peer's initial number is not used.
  *guard = TransportStatus::Synced;
  std::optional<MaybeOpenAck> open_ack;
  {
    auto writer = co_await writer_.lock();
    if (this->link()) co_return refuse(QError("Lowlatency transport cannot support more than one link!"));
    if (link.second) co_return refuse(QError("Lowlatency transport does not support mixed-reliability links"));
    auto [tlink, second, ack] = std::move(link).take();
    (void)second;
    open_ack.emplace(std::move(ack));
    auto stored = std::make_shared<const TransportLinkUnicast>(std::move(tlink));
    sync::MutexLock lock(link_mutex_);
    link_ = std::move(stored);
  }

  const std::uint32_t keep_alive = manager_.config->unicast.keep_alive;
  QUREL_ASSERT(keep_alive >= 1, "the keep-alive count reaching a transport is at least 1");
  const std::chrono::nanoseconds period = manager_.config->unicast.lease / keep_alive;
  auto self = shared_from_this();
  StartAction start_tx = [self, period] { self->start_keepalive(period); };
  StartAction start_rx = [self, peer_lease] { self->internal_start_rx(peer_lease); };
  co_return AddLinkSuccess{std::move(start_tx), std::move(start_rx), std::move(*open_ack), std::move(guard)};
}

// ---------------------------------------------------------------------------------------------
// Sending

QResult<void> TransportUnicastLowlatency::encode_for(const TransportLinkUnicast& link,
                                                     const message::TransportMessageLowLatencyRef& msg,
                                                     WriteBuffer& buffer) {
  buffer.clear();
  const bool streamed = link.link()->is_streamed();
  QTRY(frame_low_latency(buffer, msg, streamed));
  const std::size_t len = buffer.size() - (streamed ? kLowLatencyLenBytes : 0);
  const std::size_t mtu = link.config().batch.mtu;
  if (len > mtu) {
    // The peer reads into buffers of the batch size and would end the transport on it.
    buffer.clear();
    buffer.shrink_to_fit();
    return std::unexpected(
        QERR("Message of {} bytes exceeds the batch size of {} bytes of link {}: not sent", len, mtu, link));
  }
  return {};
}

asio::awaitable<QResult<void>> TransportUnicastLowlatency::send_with_link(const TransportLinkUnicast& link,
                                                                          message::TransportMessageLowLatencyRef msg,
                                                                          WriteBuffer& buffer) {
  if (auto encoded = encode_for(link, msg, buffer); !encoded) co_return encoded;
  const std::span<const std::uint8_t> bytes(buffer);
  QResult<void> written = co_await link.link()->write_all(bytes, kNoPriority);
  if (!written) co_return written;
  QLOG(trace, kLowlatencyLog, "Sent: {}", msg);
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> TransportUnicastLowlatency::finish_write(WriterGuard guard,
                                                                        std::shared_ptr<const TransportLinkUnicast> link,
                                                                        std::size_t from) {
  const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(*guard).subspan(from);
  co_return co_await link->link()->write_all(rest, kNoPriority);
}

asio::awaitable<QResult<void>> TransportUnicastLowlatency::send_async(message::TransportMessageLowLatencyRef msg) {
  auto guard = co_await writer_.lock();
  const auto current = link();
  if (!current) co_return std::unexpected(QError("No link"));
  co_return co_await send_with_link(*current, msg, *guard);
}

QResult<bool> TransportUnicastLowlatency::schedule(message::NetworkMessage& msg) {
  if (shm_) shm::map_qmsg_to_partner(message::NetworkMessageMut(msg), shm_->partner, shm_->provider.get());
  const message::TransportMessageLowLatencyRef ref{message::NetworkMessageRef(msg)};
  if (auto guard = writer_.try_lock()) {
    // The writer is free: this thread writes what the socket takes at once.
    const auto current = link();
    if (!current) return std::unexpected(QError("No link"));
    QTRY(encode_for(*current, ref, **guard));
    const std::span<const std::uint8_t> bytes(**guard);
    const std::size_t sent = QTRY(current->link()->try_write(bytes, kNoPriority));
    if (sent < bytes.size()) {
      // Would block, or a part went: the rest through the awaited write, the lock still held
      // so that nothing else comes between the parts.
      auto rest = finish_write(std::move(*guard), current, sent);
      QTRY(runtime::block_in_place(runtime::QRuntime::Tx, std::move(rest)));
    }
    QLOG(trace, kLowlatencyLog, "Sent: {}", ref);
    return true;
  }
  auto send = send_async(ref);
  QTRY(runtime::block_in_place(runtime::QRuntime::Tx, std::move(send)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Receiving

QResult<void> TransportUnicastLowlatency::trigger_callback(message::NetworkMessage&& msg) const {
  const auto callback = get_callback();
  if (!callback) {
    QLOG(debug, kLowlatencyLog, "Transport: {}. No callback available, dropping message: {}", config_.qid, msg);
    return {};
  }
  return deliver_to_handler(*callback, std::move(msg), shm_);
}

// ---------------------------------------------------------------------------------------------
// Ending

asio::awaitable<QResult<void>> TransportUnicastLowlatency::close(std::uint8_t reason) {
  QLOG(trace, kLowlatencyLog, "Closing transport with peer: {}", config_.qid);
  co_return co_await finalize(reason);
}

asio::awaitable<QResult<void>> TransportUnicastLowlatency::finalize(std::uint8_t reason) {
  QLOG(debug, kLowlatencyLog, "[{}] Finalizing transport with peer: {}", manager_.config->qid, config_.qid);
  const message::TransportMessageLowLatencyRef close_msg{message::Close{reason, false}};
  // A courtesy to the peer: the transport ends whether it went out or not.
  auto send = send_async(close_msg);
  if (!co_await task::within(std::move(send), manager_.config->wait_before_close)) {
    QLOG(debug, kLowlatencyLog, "[{}] Close to peer {} not sent: the link's writer is busy", manager_.config->qid,
         config_.qid);
  }
  co_await delete_transport();
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> TransportUnicastLowlatency::send_close_and_close_link(
    std::shared_ptr<const TransportLinkUnicast> link) {
  auto guard = co_await writer_.lock();
  // Framed as every message of this transport (the peer reads 4-byte lengths on a stream).
  const message::TransportMessageLowLatencyRef close_msg{message::Close{message::close_reason::kGeneric, false}};
  (void)co_await send_with_link(*link, close_msg, *guard);
  co_return co_await link->close(std::nullopt);
}

asio::awaitable<void> TransportUnicastLowlatency::delete_transport() {
  QLOG(debug, kLowlatencyLog, "[{}] Deleting transport with peer: {}", manager_.config->qid, config_.qid);
  auto guard = co_await status_.lock();
  *guard = TransportStatus::Closed;
  co_await tasks_.terminate_all_async();
  if (const auto current = link()) {
    auto closing = send_close_and_close_link(current);
    if (!co_await task::within(std::move(closing), manager_.config->wait_before_close)) {
      QLOG(debug, kLowlatencyLog, "[{}] Closing the link to peer {} without a Close: its writer is stuck",
           manager_.config->qid, config_.qid);
      // Without the lock: this also ends a stuck write, which then gives the lock back.
      (void)co_await current->close(std::nullopt);
    }
  }
  std::shared_ptr<TransportPeerEventHandler> callback = callback_.take();
  if (callback) callback->closed();
  guard.unlock();
  (void)co_await manager_.table->del_transport_unicast(config_.qid, this);
}

}  // namespace qurel::transport
