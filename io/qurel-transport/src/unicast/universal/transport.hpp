// TransportUnicastUniversal: the general unicast transport, the whole conversation with one
// peer over one or more links. Each link has its own transmission pipeline and tasks;
// schedule() picks the link that suits a message's reliability and priority and pushes it
// into that pipeline on the caller's thread; the links' read loops hand received batches to
// read_messages(), which checks sequence numbers, reassembles fragments and delivers to the
// peer's handler on the reading thread.
// The link table is copy-on-write (a CowCell): writers publish a new vector; schedule reads it
// with neither a lock nor a reference count, other readers take a shared copy. No push and no
// handler call runs under a lock of the transport.
// Never call delete_transport() or del_link() from one of the transport's link tasks: they
// wait for those tasks (spawn them, as the receive path and the link tasks do).
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/links/link.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/priority.hpp>
#include <qurel/sync/async_mutex.hpp>
#include <qurel/transport/internal/shm_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "unicast/manager.hpp"
#include "unicast/peer_callback.hpp"
#include "unicast/transport_unicast_inner.hpp"
#include "unicast/universal/cow_cell.hpp"
#include "unicast/universal/link.hpp"

namespace qurel::transport {

enum class LinkMark : std::uint8_t { Primary = 0, Secondary = 1 };

struct TransportLinkMarker {
  std::shared_ptr<TransportLinkUnicastUniversal> link;
  LinkMark mark = LinkMark::Primary;
};

using TransportLinks = std::vector<TransportLinkMarker>;

// What TransportLinks::remove_link took out.
struct RemovedLinks {
  std::shared_ptr<TransportLinkUnicastUniversal> link;
  std::shared_ptr<TransportLinkUnicastUniversal> partner;
  bool now_empty = false;
};

// Removes the first entry whose descriptor is `link` with its partner (the entry before a
// Secondary, the Secondary after a Primary) from a copy of `links`. Nothing when no entry
// matches.
std::optional<std::pair<TransportLinks, RemovedLinks>> remove_link(const TransportLinks& links,
                                                                     const links::Link& link);

// The index of the link for a message of `reliability` and `priority`: the narrowest range of
// the same reliability covering the priority (the earlier on a tie), else the first link of
// that reliability, else the first link; nothing on an empty table.
std::optional<std::size_t> select_link(const TransportLinks& links, protocol::Reliability reliability,
                                       protocol::Priority priority);

class TransportUnicastUniversal final : public TransportUnicastInner,
                                        public UniversalLinkOwner,
                                        public std::enable_shared_from_this<TransportUnicastUniversal> {
 public:
  // Errors: a transmit or receive state that cannot be made or synchronised.
  static QResult<std::shared_ptr<TransportUnicastUniversal>> make(TransportManagerRef manager,
                                                                  TransportConfigUnicast config,
                                                                  std::optional<UnicastTransportShmContext> shm);

  // TransportUnicastInner
  void set_callback(std::shared_ptr<TransportPeerEventHandler> callback) override;
  asio::awaitable<TransportStatusGuard> get_status() override;
  protocol::QurelIdProto get_qid() const override { return config_.qid; }
  protocol::WhatAmI get_whatami() const override { return config_.whatami; }
  std::shared_ptr<TransportPeerEventHandler> get_callback() const override;
  std::vector<links::Link> get_links() const override;
  TransportAuthId get_auth_ids() const override;
  bool is_shm() const override { return config_.shm.has_value(); }
  bool is_qos() const override { return config_.is_qos; }
  std::optional<protocol::RegionName> region_name() const override { return config_.region_name; }
  std::optional<protocol::Bound> get_bound() const override { return config_.bound; }
  const TransportConfigUnicast& get_config() const override { return config_; }
  asio::awaitable<AddLinkResult> add_link(LinkUnicastWithOpenAck link, std::uint32_t peer_initial_sn,
                                          std::chrono::milliseconds peer_lease) override;
  // True when queued (or handed to a BlockFirst worker), false when dropped. A BlockFirst
  // message waits for its link's turn of its priority: a droppable one up to the drop wait, a
  // reliable one up to the wait before close (failing then as a blocked push does). Error:
  // the pipeline was disabled ("transport closed"); the transport is not closed from here.
  QResult<bool> schedule(message::NetworkMessage& msg) override;
  // Queues a Close on every link (each push waits at most the wait before close), then
  // deletes the transport.
  asio::awaitable<QResult<void>> close(std::uint8_t reason) override;
  void add_debug_fields(DebugFields& fields) const override;

  // Closes every link, tells the handler `closed` (once over the transport's life) and leaves
  // the manager's table. May run several times; always succeeds.
  asio::awaitable<void> delete_transport();
  // Removes `link` with its partner, tells the handler, closes them, and deletes the
  // transport when no link is left. Error: "Can not delete Link {} with peer: {}"; a failed
  // handler notification (the removed links are then released unclosed by their owners).
  asio::awaitable<QResult<void>> del_link(links::Link link);

  // UniversalLinkOwner
  // The receive path: the transport messages of `batch`, received on `link`, as far as
  // `turn`'s budget lets it go (checked every few messages). Error: the batch cannot be
  // decoded, an unknown priority, a sequence number outside the resolution, or the handler's
  // error; the rest of the batch is then ignored.
  QResult<bool> read_messages(RBatch& batch, const links::Link& link, RxTurn& turn) override;
  // Every transport message of `batch` at once, the same way.
  QResult<void> read_messages(RBatch& batch, const links::Link& link);
  // del_link(link), on a task of the manager's set on `pool`.
  void schedule_link_removal(links::Link link, runtime::QRuntime pool) override;

  const TransportManagerRef& manager() const { return manager_; }
  // The link table as it is now.
  std::shared_ptr<const TransportLinks> links() const;

 private:
  TransportUnicastUniversal(TransportManagerRef manager, TransportConfigUnicast config,
                            std::vector<TransportPriorityTx> priority_tx, std::vector<TransportPriorityRx> priority_rx,
                            std::optional<UnicastTransportShmContext> shm);

  QResult<void> sync(TransportStatus& status, std::uint32_t peer_initial_sn);
  // The push of schedule once the link is chosen.
  QResult<bool> push(const TransportLinkUnicastUniversal& link, const message::NetworkMessage& msg);
  bool block_first(std::shared_ptr<TransportLinkUnicastUniversal> link, const message::NetworkMessage& msg);
  void handle_push_result(const message::NetworkMessage& msg, bool queued);

  // The receive path's steps (rx.cpp).
  TransportPriorityRx::Channel* channel_of(protocol::Priority priority, protocol::Reliability reliability,
                                           QError& error) const;
  // The messages of the Frame `frame` on `channel` (locked), until the Frame ends (true) or
  // `turn`'s budget is used up (false: `turn` then holds the channel).
  QResult<bool> deliver_frame(codec::FrameReader& frame, TransportPriorityRx::Channel& channel,
                              sync::Mutex<TransportChannelRx>::Guard& locked, RxTurn& turn) const;
  QResult<void> read_fragment(const message::Fragment& fragment, TransportChannelRx& locked);
  QResult<bool> verify_sn(std::string_view type, protocol::Reliability reliability, std::uint32_t sn, bool streamed,
                          TransportChannelRx& channel) const;
  QResult<void> trigger_callback(TransportPeerEventHandler& callback, message::NetworkMessage&& msg) const;
  void handle_close(const links::Link& link, bool session);

  // Constant after construction.
  const TransportManagerRef manager_;
  const TransportConfigUnicast config_;
  const std::vector<TransportPriorityTx> priority_tx_;
  const std::vector<TransportPriorityRx> priority_rx_;
  const std::optional<UnicastTransportShmContext> shm_;

  // Each table is immutable; the cell serialises its writers.
  CowCell<TransportLinks> links_;
  PeerCallback callback_;
  // Also serialises add_link and delete_transport.
  TransportStatusMutex status_{TransportStatus::Init};
  // Held from a link's removal until the handler has heard of it, and by delete_transport
  // while it takes the callback: links that go together are each heard of before the
  // transport closes and leaves the manager's table. Taken after status_, never before.
  sync::AsyncMutex<std::monostate> removing_;
};

}  // namespace qurel::transport
