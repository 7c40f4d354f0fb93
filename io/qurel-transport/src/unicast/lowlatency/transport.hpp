// TransportUnicastLowlatency: the unicast transport for one link and the shortest path to the
// wire. No pipeline, no batches, no sequence numbers, no fragments: schedule() encodes one
// message into the transport's reusable buffer and writes it from the caller's thread, framed
// with the 4-byte low-latency length on byte streams (one datagram per message otherwise).
// A keep-alive task writes a KeepAlive at a fixed rate; a receive task reads one message per
// read under the peer's lease and hands network messages to the handler on the reading thread.
// The link slot: readers (get_links, get_auth_ids, the receive task) copy a shared pointer
// under a plain mutex; every writer (messages, keep-alives, the Closes of finalize and
// delete) holds the writer lock for its whole write, so frames never interleave and readers
// never wait behind a stuck write. The slot keeps its link, closed, after delete.
// Never call finalize() or delete_transport() from one of the transport's own tasks: they wait
// for them (the tasks spawn them through the manager's task set instead).
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/buffers/qslice.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/runtime/loop_placement.hpp>
#include <qurel/sync/async_mutex.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/internal/shm_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "unicast/manager.hpp"
#include "unicast/peer_callback.hpp"
#include "unicast/transport_unicast_inner.hpp"

namespace qurel::transport {

class TransportUnicastLowlatency final : public TransportUnicastInner,
                                         public std::enable_shared_from_this<TransportUnicastLowlatency> {
 public:
  // No link, no callback, status Init. Never fails.
  static std::shared_ptr<TransportUnicastLowlatency> make(TransportManagerRef manager, TransportConfigUnicast config,
                                                          std::optional<UnicastTransportShmContext> shm);

  // TransportUnicastInner
  void set_callback(std::shared_ptr<TransportPeerEventHandler> callback) override;
  asio::awaitable<TransportStatusGuard> get_status() override;
  protocol::QurelIdProto get_qid() const override { return config_.qid; }
  protocol::WhatAmI get_whatami() const override { return config_.whatami; }
  std::shared_ptr<TransportPeerEventHandler> get_callback() const override;
  // The one link, with its negotiated priorities and reliability; empty before add_link.
  std::vector<links::Link> get_links() const override;
  TransportAuthId get_auth_ids() const override;
  bool is_shm() const override { return config_.shm.has_value(); }
  bool is_qos() const override { return config_.is_qos; }
  std::optional<protocol::RegionName> region_name() const override { return config_.region_name; }
  std::optional<protocol::Bound> get_bound() const override { return config_.bound; }
  const TransportConfigUnicast& get_config() const override { return config_; }
  // Takes the first link. Refused (link given back, reason GENERIC): "Transport with peer {}
  // is closed"; "Lowlatency transport cannot support more than one link!"; "Lowlatency
  // transport does not support mixed-reliability links".
  asio::awaitable<AddLinkResult> add_link(LinkUnicastWithOpenAck link, std::uint32_t peer_initial_sn,
                                          std::chrono::milliseconds peer_lease) override;
  // Writes `msg` before it returns: true once written. Errors (the transport stays up): "No
  // link"; "Error serializing message {}"; a message whose encoding is longer than the link's
  // batch size (nothing is written: the peer could not read it); the link's write error.
  QResult<bool> schedule(message::NetworkMessage& msg) override;
  // Sends a Close with `reason`, then deletes the transport. Always succeeds.
  asio::awaitable<QResult<void>> close(std::uint8_t reason) override;
  void add_debug_fields(DebugFields& fields) const override;

  // Writes one message under the writer lock. Errors as schedule's.
  asio::awaitable<QResult<void>> send_async(message::TransportMessageLowLatencyRef msg);
  // Hands a received network message to the handler; without one it is dropped (debug line),
  // and so is a message whose shared-memory references cannot be mapped. Error: the handler's.
  QResult<void> trigger_callback(message::NetworkMessage&& msg) const;
  // Every low-latency message of `bytes`, as read from `link`. Error: "{}: decoding error";
  // the messages before it were delivered.
  QResult<void> read_messages(buffers::QSlice bytes, const TransportLinkUnicast& link);

  // Sends a Close with `reason` (a failure, "No link" included, is ignored), then deletes.
  // A writer stuck on a peer that reads nothing holds the link for at most the wait before
  // close: the Close is then left out.
  asio::awaitable<QResult<void>> finalize(std::uint8_t reason);
  // Marks the transport closed, stops its tasks and waits for them, sends a Close GENERIC and
  // closes the link, tells the handler `closed` (once over the transport's life) and leaves
  // the manager's table. When the Close has not gone within the wait before close (a peer
  // that reads nothing), the link is closed without it, which also ends a stuck write. May
  // run several times; always succeeds.
  asio::awaitable<void> delete_transport();

  // The keep-alive task, every `period` whatever the traffic (start action of add_link).
  void start_keepalive(std::chrono::nanoseconds period);
  // The receive task under `lease` (start action of add_link).
  void internal_start_rx(std::chrono::nanoseconds lease);

  const TransportManagerRef& manager() const { return manager_; }
  // The link of the slot, if any.
  std::shared_ptr<const TransportLinkUnicast> link() const;

 private:
  TransportUnicastLowlatency(TransportManagerRef manager, TransportConfigUnicast config,
                             std::optional<UnicastTransportShmContext> shm);

  using WriteBuffer = std::vector<std::uint8_t>;
  using WriterGuard = sync::AsyncMutex<WriteBuffer>::Guard;

  // Frames `msg` for `link` into `buffer` (cleared first), checking its length against the
  // link's batch size.
  static QResult<void> encode_for(const TransportLinkUnicast& link, const message::TransportMessageLowLatencyRef& msg,
                                  WriteBuffer& buffer);
  // Writes `msg` on `link`; the caller holds the writer lock, whose buffer is `buffer`.
  static asio::awaitable<QResult<void>> send_with_link(const TransportLinkUnicast& link,
                                                       message::TransportMessageLowLatencyRef msg, WriteBuffer& buffer);
  // Takes the writer lock, sends a Close GENERIC, then closes the link. Error: the close's.
  asio::awaitable<QResult<void>> send_close_and_close_link(std::shared_ptr<const TransportLinkUnicast> link);
  // Writes the rest of an encoded message from `from` on, holding `guard`.
  static asio::awaitable<QResult<void>> finish_write(WriterGuard guard, std::shared_ptr<const TransportLinkUnicast> link,
                                                     std::size_t from);
  // The tasks' bodies (tasks.cpp): the keep-alive loop ends with success when `token` is
  // cancelled and with "No link" on an empty slot; the receive task with the first read,
  // decoding or lease failure.
  asio::awaitable<QResult<void>> keepalive_loop(std::chrono::nanoseconds period, task::CancellationToken token);
  // One KeepAlive under the writer lock; "No link" on an empty slot, any send failure ignored.
  asio::awaitable<QResult<void>> keepalive_once();
  asio::awaitable<QResult<void>> rx_task(std::chrono::nanoseconds lease, const runtime::LoopPlacement& placement);
  // A task's end: logged; a failure finalises the transport with GENERIC in a task of the
  // manager's set on "rx" (never the transport's own tasks, which delete waits for).
  void on_task_exit(std::string_view task, std::string_view exit, const QResult<void>& result);

  // Constant after construction.
  const TransportManagerRef manager_;
  const TransportConfigUnicast config_;
  const std::optional<UnicastTransportShmContext> shm_;

  // The slot: the pointer is guarded; the link is shared.
  mutable sync::RawMutex link_mutex_;
  std::shared_ptr<const TransportLinkUnicast> link_ QUREL_GUARDED_BY(link_mutex_);
  // Held by every writer for its whole write; the encoding buffer is reused by each.
  sync::AsyncMutex<WriteBuffer> writer_;
  PeerCallback callback_;
  // Also serialises add_link and delete_transport.
  TransportStatusMutex status_{TransportStatus::Init};
  // The keep-alive and receive tasks; delete_transport terminates them.
  task::TaskController tasks_;
};

}  // namespace qurel::transport
