// TransportMulticastInner: one multicast transport, a node's part in one group. It owns the
// group link (in its link slot, with the producer half of its transmission pipeline, the
// receive stop signal and the handles of its two tasks), the transmit sequence numbers of
// every priority, the peers learnt from their Joins (by sender address) and the group's event
// handler. The transmit task (tx.cpp) sends the pipeline's batches and a periodic Join; the
// receive task (rx.cpp) reads the group and hands each batch to read_messages.
// Locks: `peers_`, `link_` and `callback_` are short-held reader-writer locks, never held
// across a wait or while a handler runs, except that the receive path may call a peer's
// handler under `peers_` read (with the channel's lock inside it); `del_peer` calls `closed`
// after releasing `peers_`.
// Never call delete_transport() from the transport's own link tasks: it waits for them (they
// spawn it on the manager's task set instead).
// Thread safety: every member may be called from any thread; it lives behind a shared_ptr.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/sync/rw_lock.hpp>
#include <qurel/sync/signal.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport/internal/common/priority.hpp>
#include <qurel/transport/internal/shm_context.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "multicast/link.hpp"
#include "multicast/manager.hpp"

namespace qurel::codec {
class FrameReader;
}  // namespace qurel::codec

namespace qurel::transport {

class TransportMulticastEventHandler;
class TransportPeerEventHandler;

// What `make` is given.
struct TransportConfigMulticast {
  // The frame sequence-number width.
  protocol::Bits sn_resolution = protocol::Bits::U32;
  // The next reliable and best-effort numbers: 1 entry (no QoS) or 8 (Control first).
  std::vector<message::PrioritySn> initial_sns;
  TransportLinkMulticast link;
  std::optional<MulticastTransportShmContext> shm;
};

// One sender learnt from its Join.
struct TransportMulticastPeer {
  std::uint8_t version = message::kProtocolVersion;
  protocol::QurelIdProto qid;
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  protocol::Resolution resolution{};
  std::chrono::nanoseconds lease{0};
  // The sender's address: the key of the peer table.
  protocol::Locator locator;
  // The sender honours the first-fragment and drop markers (its Join had a patch level).
  bool fragment_markers = false;
  // Set by every message from the peer, cleared by its lease task.
  std::shared_ptr<std::atomic<bool>> is_active = std::make_shared<std::atomic<bool>>(false);
  // Ends the peer's lease task; a child of the transport's task controller.
  task::CancellationToken token;
  // 8 entries when the Join carried QoS, else 1.
  std::vector<TransportPriorityRx> priority_rx;
  std::shared_ptr<TransportPeerEventHandler> handler;

  bool is_qos() const { return priority_rx.size() == protocol::kPriorityCount; }
};

using TransportMulticastPeers = std::unordered_map<protocol::Locator, TransportMulticastPeer>;

// The content of a transport's link slot.
struct TransportLinkMulticastUniversal {
  TransportLinkMulticast link;
  // From start_tx on.
  std::optional<TransmissionPipelineProducer> pipeline;
  // Stops the receive task; one-shot (a trigger before start_rx ends that task at once).
  sync::Signal signal_rx;
  std::shared_ptr<runtime::TaskHandle<void>> handle_tx;
  std::shared_ptr<runtime::TaskHandle<void>> handle_rx;
};

class TransportMulticastInner : public std::enable_shared_from_this<TransportMulticastInner> {
 public:
  // A transport over `config.link` with its link in the slot and no task started. Errors:
  // "Invalid QoS configuration" (neither 1 nor 8 initial entries); a number outside the
  // resolution's mask.
  static QResult<std::shared_ptr<TransportMulticastInner>> make(TransportManagerMulticastRef manager,
                                                                TransportConfigMulticast config);

  // Installs the group's event handler in place of any earlier one.
  void set_callback(std::shared_ptr<TransportMulticastEventHandler> callback);
  std::shared_ptr<TransportMulticastEventHandler> get_callback() const;

  // Each starts its task once (a second call succeeds and does nothing). Errors when the link
  // is gone: "Can not start multicast Link TX of peer {}: {}" (own qid, group), and "... RX
  // ..." for start_rx.
  QResult<void> start_tx();
  QResult<void> start_rx();
  // stop_tx disables the pipeline (the transmit task flushes and ends); stop_rx triggers the
  // stop signal. Neither waits. Errors when the link is gone: "Can not stop multicast Link TX
  // of peer {}: {}", "Can not stop multicast Link RX of peer {}: {}".
  QResult<void> stop_tx();
  QResult<void> stop_rx();

  // Removes the peer at `locator`, logs its departure with `reason`, cancels its lease task
  // and tells its handler `closed`. Nothing at all for an unknown locator, nor when `only` is
  // given and is not that peer's `is_active` (a lease task ending after its peer was removed
  // must not remove a peer learnt again at the same address).
  void del_peer(const protocol::Locator& locator, std::uint8_t reason, const std::atomic<bool>* only = nullptr);
  // Adds the peer under its locator, replacing any peer there (the receive path's last step
  // of learning a peer).
  void insert_peer(TransportMulticastPeer peer);

  // A copy of the group link. Error: "Multicast transport on {} has no link" (the group) once
  // closing took it.
  QResult<TransportLinkMulticast> get_link() const;
  // Errors: get_link's.
  QResult<std::vector<TransportPeer>> get_peers() const;

  // Queues `msg` in the pipeline: true (queued), false (dropped; also without a link or
  // before start_tx), or "transport closed" when the pipeline refuses it.
  QResult<bool> schedule_on_link(const message::NetworkMessage& msg) const;

  // Ends the transport: no new peer from now on, out of the manager's table, the link's tasks
  // stopped (the transmit task flushes) and waited for, the link closed, the group's handler
  // told `closed` (once), every peer removed. Never fails; may run again harmlessly. Never
  // call it from the transport's own link tasks.
  asio::awaitable<void> delete_transport();
  // The orderly end: queues a Close (`reason`, whole session: no) for the group in the
  // Background queue (the only one without QoS), waiting for a free batch as long as the
  // transmit task runs, then delete_transport(). Never fails.
  asio::awaitable<void> close(std::uint8_t reason);
  // Runs delete_transport as a task of the manager's task set on the "net" pool (how a failed
  // link task ends its transport).
  void spawn_delete();

  // The receive path: every transport message of `batch`, read from `from`. An error ends the
  // receive task (which then deletes the transport).
  // Nothing here ends the transport on what a sender sent: undecodable bytes drop the rest of
  // the batch, a frame or fragment with an unusable priority or a number outside the
  // resolution is dropped, an inconsistent Join from a peer removes that peer and is handled
  // as a Join from an unknown sender; each with its debug line. Errors: the group handler
  // refusing a peer, a peer handler's error.
  QResult<void> read_messages(RBatch& batch, const protocol::Locator& from, std::uint16_t batch_size);

  // True, and `sn` made the channel's last number, when `sn` is ahead of it by at most half
  // the number space; false, with the debug line "Transport: {}. {} with invalid SN dropped:
  // {}. Expected: {}.", when it is equal, older or further ahead. `kind` is "Frame" or
  // "Fragment". Error: "The sequence number value must be smaller than the resolution".
  QResult<bool> verify_sn(std::string_view kind, std::uint32_t sn, TransportChannelRx& channel) const;

  bool is_qos() const { return priority_tx_.size() == protocol::kPriorityCount; }
  bool is_shm() const { return shm_.has_value(); }
  protocol::Bits sn_resolution() const { return sn_resolution_; }
  const protocol::Locator& locator() const { return locator_; }
  const TransportManagerMulticastRef& manager() const { return manager_; }
  const std::optional<MulticastTransportShmContext>& shm() const { return shm_; }
  const std::vector<TransportPriorityTx>& priority_tx() const { return priority_tx_; }
  // The set of the peers' lease tasks.
  const std::shared_ptr<task::TaskController>& task_controller() const { return task_controller_; }
  // The peers, locked for reading.
  sync::RwLock<TransportMulticastPeers>::ReadGuard peers() const { return peers_.read(); }

  // "Transport Multicast { .. }" (see TransportMulticast::to_string).
  std::string debug_string() const;

 private:
  TransportMulticastInner(TransportManagerMulticastRef manager, protocol::Bits sn_resolution,
                          std::vector<TransportPriorityTx> priority_tx, protocol::Locator locator,
                          std::optional<MulticastTransportShmContext> shm);

  QError no_link_error(std::string_view what) const;

  // The receive path's parts (rx.cpp, peer.cpp); `peer` is held under `peers_` read.
  QResult<void> read_frame(codec::FrameReader& frame, const protocol::Locator& from);
  QResult<void> handle_fragment(const message::Fragment& fragment, const TransportMulticastPeer& peer) const;
  // The channel of `priority` (the peer's only one where it has one); nothing, with the
  // debug line, for a priority other than Data on a transport without QoS.
  TransportPriorityRx::Channel* channel_of(const TransportMulticastPeer& peer, protocol::Priority priority,
                                           protocol::Reliability reliability) const;
  QResult<void> trigger_callback(message::NetworkMessage&& msg, const TransportMulticastPeer& peer) const;
  QResult<void> handle_join_from_unknown(const message::Join& join, const protocol::Locator& from,
                                         std::uint16_t batch_size);
  QResult<void> new_peer(const message::Join& join, const protocol::Locator& from);

  // Constant after construction.
  const TransportManagerMulticastRef manager_;
  const protocol::Bits sn_resolution_;
  const std::vector<TransportPriorityTx> priority_tx_;
  const protocol::Locator locator_;
  const std::optional<MulticastTransportShmContext> shm_;
  const std::shared_ptr<task::TaskController> task_controller_ = std::make_shared<task::TaskController>();

  mutable sync::RwLock<TransportMulticastPeers> peers_;
  // Empty once closing took the link.
  mutable sync::RwLock<std::optional<TransportLinkMulticastUniversal>> link_;
  mutable sync::RwLock<std::shared_ptr<TransportMulticastEventHandler>> callback_;
};

// The transmit task of a group link (tx.cpp): until the pipeline is disabled, sends each
// batch it pulls and a Join every join interval; then flushes what is queued, each batch
// within the join interval. A failure is logged ("TX task failed: {}") and deletes the
// transport from the manager's task set.
asio::awaitable<void> multicast_tx_task(std::shared_ptr<TransportMulticastInner> transport,
                                        TransmissionPipelineConsumer consumer, TransportLinkMulticastTx tx,
                                        MulticastLinkTaskConfig config, std::vector<message::PrioritySn> next_sns);

// The receive task of a group link (rx.cpp): reads datagrams until `signal` is triggered and
// hands each batch to read_messages. A failure is logged ("RX task failed: {}") and deletes the
// transport from the manager's task set.
asio::awaitable<void> multicast_rx_task(std::shared_ptr<TransportMulticastInner> transport,
                                        TransportLinkMulticastRx rx, sync::Signal signal, std::size_t buffer_size,
                                        std::uint16_t batch_size);

}  // namespace qurel::transport
