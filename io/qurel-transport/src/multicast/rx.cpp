// The receive side of a group: the receive task, and what a batch read from the group holds,
// dispatched by sender: frames and fragments of known peers checked and delivered, Joins
// (peer.cpp), Closes and KeepAlives.
// Anything on the group may send anything: what a sender sent never ends the transport (only
// a local refusal or a handler's error does); it is dropped with a debug line.
#include <qurel/asio/asio.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/log/log.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <variant>

#include "multicast/transport.hpp"
#include "unicast/deliver.hpp"
#include "unicast/universal/link.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kMulticastRxLog = "qurel::transport::multicast::rx";

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<QResult<MulticastBatch>>> read_group_batch(TransportLinkMulticastRx& rx,
                                                                         const RxBufferFactory& factory) {
  co_return co_await rx.recv_batch(factory);
}

// Reads until `signal` is triggered (also before the first read), the link fails or a
// delivery fails.
asio::awaitable<QResult<void>> group_rx_loop(TransportMulticastInner& transport, TransportLinkMulticastRx& rx,
                                             const sync::Signal& signal, const RxBufferFactory& factory,
                                             std::uint16_t batch_size) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (signal.is_triggered()) co_return QResult<void>{};
    // The first to complete wins; the other is cancelled (a cancelled read consumes nothing).
    auto [order, stop_failure, read_failure, read] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, signal.wait_async(), asio::deferred),
                                                         asio::co_spawn(executor, read_group_batch(rx, factory), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_failure;
    if (order[0] == 0) co_return QResult<void>{};
    if (read_failure) std::rethrow_exception(read_failure);
    QResult<MulticastBatch>& got = *read;
    if (!got) {
      // A datagram that is no batch is a sender's doing; the link failing is not.
      if (!got.error().is<MulticastUnreadableBatch>()) co_return std::unexpected(std::move(got.error()));
      QLOG(debug, kMulticastRxLog, "{}", got.error());
      continue;
    }
    QResult<void> handled = transport.read_messages(got->batch, got->from, batch_size);
    if (!handled) co_return handled;
  }
}

}  // namespace

asio::awaitable<void> multicast_rx_task(std::shared_ptr<TransportMulticastInner> transport,
                                        TransportLinkMulticastRx rx, sync::Signal signal, std::size_t buffer_size,
                                        std::uint16_t batch_size) {
  RxBufferPool pool(rx_buffer_count(buffer_size, batch_size, rx.to_string()), batch_size);
  const RxBufferFactory factory = pool.factory();
  QResult<void> result = co_await group_rx_loop(*transport, rx, signal, factory, batch_size);
  signal.trigger();
  if (result) co_return;
  QLOG(debug, kMulticastRxLog, "RX task failed: {}", result.error());
  transport->spawn_delete();
}

QResult<void> TransportMulticastInner::read_messages(RBatch& batch, const protocol::Locator& from,
                                                     std::uint16_t batch_size) {
  buffers::QSliceReader reader(batch.payload());
  while (reader.can_read()) {
    if (auto frame = codec::FrameReader::open(reader)) {
      QLOG(trace, kMulticastRxLog, "Received: {}", *frame);
      QTRY(read_frame(*frame, from));
      continue;  // the frame reader skips what was not delivered
    }
    auto msg = codec::read_transport_message(reader);
    if (!msg) {
      // Nothing after it can be found: the rest of the batch goes.
      QLOG(debug, kMulticastRxLog, "{}: decoding error", from);
      return {};
    }
    QLOG(trace, kMulticastRxLog, "Received: {}", message::to_string(*msg));
    const message::Join* join = std::get_if<message::Join>(&msg->body);
    std::optional<std::uint8_t> close_reason;
    bool known = false;
    bool inconsistent = false;
    {
      auto peers = peers_.read();
      auto found = peers->find(from);
      if (found != peers->end()) {
        known = true;
        const TransportMulticastPeer& peer = found->second;
        peer.is_active->store(true);
        if (auto* fragment = std::get_if<message::Fragment>(&msg->body)) {
          QTRY(handle_fragment(*fragment, peer));
        } else if (join != nullptr) {
          // handle_join_from_peer: a Join must repeat what the peer announced first.
          inconsistent = join->version != peer.version || join->qid != peer.qid || join->whatami != peer.whatami ||
                         join->resolution != peer.resolution || join->lease != peer.lease ||
                         join->ext_qos.has_value() != peer.is_qos();
          if (inconsistent) {
            QLOG(debug, kMulticastRxLog, "Ignoring Join on {} of peer: {}. Inconsistent parameters.", from, peer.qid);
          }
        } else if (auto* close = std::get_if<message::Close>(&msg->body)) {
          close_reason = close->reason;
        } else if (!std::holds_alternative<message::KeepAlive>(msg->body)) {
          QLOG(debug, kMulticastRxLog, "Transport: {}. Message handling not implemented: {}", manager_.config->qid,
               message::to_string(*msg));
        }
      }
    }
    // Outside `peers_`: removing a peer writes it, and so does learning one.
    if (close_reason) del_peer(from, *close_reason);
    if (inconsistent) del_peer(from, message::close_reason::kInvalid);
    if (join != nullptr && (!known || inconsistent)) QTRY(handle_join_from_unknown(*join, from, batch_size));
  }
  return {};
}

QResult<void> TransportMulticastInner::read_frame(codec::FrameReader& frame, const protocol::Locator& from) {
  const message::FrameHeader header = frame.header();
  auto peers = peers_.read();
  auto found = peers->find(from);
  if (found == peers->end()) return {};
  const TransportMulticastPeer& peer = found->second;
  peer.is_active->store(true);
  TransportPriorityRx::Channel* channel = channel_of(peer, header.ext_qos, header.reliability);
  if (channel == nullptr) return {};
  auto locked = channel->lock(kChannelLockInvariant);
  const QResult<bool> accepted = verify_sn("Frame", header.sn, *locked);
  if (!accepted) {
    QLOG(debug, kMulticastRxLog, "{}: {}", from, accepted.error());
    return {};
  }
  if (!*accepted) return {};
  while (auto msg = frame.next()) QTRY(trigger_callback(std::move(*msg), peer));
  return {};
}

TransportPriorityRx::Channel* TransportMulticastInner::channel_of(const TransportMulticastPeer& peer,
                                                                  protocol::Priority priority,
                                                                  protocol::Reliability reliability) const {
  if (peer.is_qos()) return &peer.priority_rx[static_cast<std::size_t>(priority)].channel(reliability);
  // A peer without QoS has one channel; on a QoS transport it carries every priority.
  if (!is_qos() && priority != protocol::Priority::Data) {
    QLOG(debug, kMulticastRxLog, "Transport: {}. Peer: {}. Unknown priority: {}.", manager_.config->qid, peer.qid,
         priority);
    return nullptr;
  }
  return &peer.priority_rx.front().channel(reliability);
}

QResult<bool> TransportMulticastInner::verify_sn(std::string_view kind, std::uint32_t sn,
                                                 TransportChannelRx& channel) const {
  const std::uint32_t mask = channel.sn.mask();
  if ((sn & ~mask) != 0) return std::unexpected(seq_num_resolution_error());
  // Lost frames leave no trace: anything ahead by up to half the space is taken.
  if (seq_num_ahead(channel.sn.get(), sn, mask)) {
    QTRY(channel.sn.set(sn));
    return true;
  }
  QLOG(debug, kMulticastRxLog, "Transport: {}. {} with invalid SN dropped: {}. Expected: {}.", manager_.config->qid,
       kind, sn, channel.sn.next());
  return false;
}

QResult<void> TransportMulticastInner::handle_fragment(const message::Fragment& fragment,
                                                       const TransportMulticastPeer& peer) const {
  TransportPriorityRx::Channel* channel = channel_of(peer, fragment.ext_qos, fragment.reliability);
  if (channel == nullptr) return {};
  auto locked = channel->lock(kChannelLockInvariant);
  const QResult<bool> accepted = verify_sn("Fragment", fragment.sn, *locked);
  if (!accepted) {
    QLOG(debug, kMulticastRxLog, "{}: {}", peer.locator, accepted.error());
    return {};
  }
  if (!*accepted) return {};
  DefragBuffer& defrag = locked->defrag;
  if (peer.fragment_markers) {
    if (fragment.ext_first) {
      defrag.clear();
    } else if (defrag.is_empty()) {
      QLOG(trace, kMulticastRxLog, "Transport: {}. First fragment received without start marker.",
           manager_.config->qid);
      return {};
    }
    if (fragment.ext_drop) {
      defrag.clear();
      return {};
    }
  }
  if (defrag.is_empty()) {
    if (QResult<void> synced = defrag.sync(fragment.sn); !synced) {
      QLOG(trace, kMulticastRxLog, "{}", synced.error());
      return {};
    }
  }
  if (QResult<void> pushed = defrag.push(fragment.sn, fragment.payload); !pushed) {
    QLOG(trace, kMulticastRxLog, "{}", pushed.error());
    return {};
  }
  if (fragment.more) return {};
  auto msg = defrag.defragment();
  defrag.clear();
  if (!msg) {
    QLOG(trace, kMulticastRxLog, "Transport: {}. Peer: {}. Priority: {}. Defragmentation error.",
         manager_.config->qid, peer.qid, fragment.ext_qos);
    return {};
  }
  return trigger_callback(std::move(*msg), peer);
}

QResult<void> TransportMulticastInner::trigger_callback(message::NetworkMessage&& msg,
                                                        const TransportMulticastPeer& peer) const {
  if (!peer.handler) return {};
  return deliver_to_handler(*peer.handler, std::move(msg), shm_ ? shm_->reader.get() : nullptr);
}

}  // namespace qurel::transport
