// One link of a universal transport: the transport link, the producer half of its own
// transmission pipeline, the per-priority BlockFirst turns, the writer of each write loop
// (link_writer.hpp), and the task controller of its transmit and receive tasks. The transport
// holds it in its link table; its tasks hold the transport, and call up to it only through
// UniversalLinkOwner. A writer has one token: the write loop, or a thread that has just pushed
// (the caller path), holds it while it writes, so writes never interleave.
// close() stops the tasks (the write loop flushes), disables the pipeline and closes the link
// without a Close message.
// Thread safety: every member may be called from any thread; start_tx and start_rx once each.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/result/result.hpp>
#include <qurel/runtime/loop_placement.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/runtime/turn_budget.hpp>
#include <qurel/sync/event.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport/internal/common/priority.hpp>
#include <qurel/transport/internal/common/timeout_tracker.hpp>
#include <qurel/transport/internal/unicast/link.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::transport {

class UniversalLinkWriter;
struct TransportManagerConfig;

// Where a read loop stands in the batch it delivers, across the yields of its turn budget: a
// batch of small messages, each routed on, can hold the worker for a millisecond or more, so
// the delivery stops inside a batch once the budget is used up and goes on after the yield
// (the batch itself keeps the position). Stopped inside a Frame, it holds that Frame's channel
// (`channel`, marked held by this turn), so that no other link's messages of the channel come
// between the Frame's.
// Thread safety: one read loop's, used by its task only.
struct RxTurn {
  explicit RxTurn(runtime::TurnBudget& budget) : budget(budget) {}
  RxTurn(const RxTurn&) = delete;
  RxTurn& operator=(const RxTurn&) = delete;
  // Lets go of a held channel (a loop that ended inside a Frame).
  ~RxTurn();

  runtime::TurnBudget& budget;
  std::optional<message::FrameHeader> frame;
  TransportPriorityRx::Channel* channel = nullptr;
};

// What a link's tasks need of the transport that owns it.
// Thread safety: both calls come from any of the link's tasks and from pushing threads.
class UniversalLinkOwner {
 public:
  // Delivers the messages of a batch the link read, on the reading thread: true once all are
  // delivered, false when it stopped for `turn`'s budget (call again, after a yield, to go on).
  // An error ends the read loop (the link is then removed).
  virtual QResult<bool> read_messages(RBatch& batch, const links::Link& link, RxTurn& turn) = 0;
  // Has `link` removed after one of its loops (or a write of the caller path) failed, by a
  // task on `pool` that is not the link's own: the removal closes the link, which waits for
  // the link's tasks.
  virtual void schedule_link_removal(links::Link link, runtime::QRuntime pool) = 0;

 protected:
  ~UniversalLinkOwner() = default;
};

// Whether the loop serving `priority` (255: the whole link) watches the link's tracker:
// only the whole link's and Control's (0) do.
bool loop_watches_tracker(std::uint8_t priority);

// Receive buffers of `mtu` bytes a link's read loops share: as many as fit whole into
// `buffer_size`, at least one (logged at debug level when `buffer_size` is below the mtu).
std::size_t rx_buffer_count(std::size_t buffer_size, std::uint16_t mtu, std::string_view link);

class TransportLinkUnicastUniversal {
 public:
  ~TransportLinkUnicastUniversal();
  // The link and the consumer half of its new pipeline (for start_tx).
  static std::pair<std::shared_ptr<TransportLinkUnicastUniversal>, TransmissionPipelineConsumer> create(
      const TransportManagerConfig& config, TransportLinkUnicast link, std::span<const TransportPriorityTx> priority_tx);

  const TransportLinkUnicast& link() const { return link_; }
  const TransmissionPipelineProducer& pipeline() const { return pipeline_; }
  // The BlockFirst turn of priority `p` on this link: one permit, taken by a waiter, given
  // back by the worker that pushed the message.
  const sync::event::Notifier& turn_notifier(protocol::Priority p) const;
  const sync::event::Waiter& turn_waiter(protocol::Priority p) const;
  // The public descriptor, with the negotiated priorities and reliability.
  links::Link descriptor() const;

  // Starts the write loop(s), tracked by this link's controller. A loop that fails has the
  // link removed by its owner.
  void start_tx(const std::shared_ptr<UniversalLinkOwner>& owner, TransmissionPipelineConsumer consumer,
                std::chrono::nanoseconds keep_alive);
  // After a push into this link's pipeline (for a message of `priority`): when the writer of
  // that queue is idle, the calling thread writes what is ready without waiting and hands the
  // rest (the rest of a partly written batch first) to the write loop, which it wakes.
  // Nothing when the caller path is off or the write loop has not started or has ended. A
  // failed write has the link removed by `owner`, as a failed write loop does.
  void write_from_caller(protocol::Priority priority, UniversalLinkOwner& owner) const;
  // Starts the read loop(s) with `lease`, the same way; they deliver to `owner`.
  void start_rx(const std::shared_ptr<UniversalLinkOwner>& owner, std::chrono::nanoseconds lease);

  // Stops the tasks and waits for them, disables the pipeline, closes the link (no Close).
  // Never call it from one of this link's tasks. Error: closing the link.
  asio::awaitable<QResult<void>> close();

  std::string to_string() const { return link_.to_string(); }

 private:
  TransportLinkUnicastUniversal(TransportLinkUnicast link, TransmissionPipelineProducer pipeline,
                                std::vector<sync::event::Notifier> notifiers, std::vector<sync::event::Waiter> waiters,
                                std::vector<std::shared_ptr<UniversalLinkWriter>> writers, bool caller_writes,
                                std::size_t rx_buffer_size);

  // Runs `loops` (one, or one per priority) as tasks of this link: a single loop on the worker
  // `placement` holds, per-priority loops each on a worker placed for it, and the task that
  // waits for them on `placement`'s (held while they run); the first to end gives the result,
  // and a failure has the link removed by `owner` on `removal`. `tracker` (the loops share it)
  // is held until then.
  void run_loops(const std::shared_ptr<UniversalLinkOwner>& owner,
                 std::vector<asio::awaitable<QResult<void>>> loops, TimeoutTracker tracker,
                 const runtime::LoopPlacement& placement, runtime::QRuntime removal, bool tx);

  // Constant after construction.
  const TransportLinkUnicast link_;
  const TransmissionPipelineProducer pipeline_;
  const std::vector<sync::event::Notifier> notifiers_;
  const std::vector<sync::event::Waiter> waiters_;
  // One per write loop; each guards itself (its token).
  const std::vector<std::shared_ptr<UniversalLinkWriter>> writers_;
  const bool caller_writes_;
  // The bytes of receive buffers the read loops share (rx_buffer_count).
  const std::size_t rx_buffer_size_;
  task::TaskController tasks_;
};

}  // namespace qurel::transport
