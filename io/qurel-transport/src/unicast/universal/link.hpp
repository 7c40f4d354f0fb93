// One link of a universal transport: the transport link, the producer half of its own
// transmission pipeline, the per-priority BlockFirst turns, the writer of each write loop, and
// the task controller of its transmit and receive tasks. The transport holds it in its link
// table; its tasks hold the transport. A writer has one token: the write loop, or a thread that
// has just pushed (the caller path), holds it while it writes, so writes never interleave.
// close() stops the tasks (the write loop flushes), disables the pipeline and closes the link
// without a Close message.
// Thread safety: every member may be called from any thread; start_tx and start_rx once each.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/result/result.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/sync/event.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport/internal/common/priority.hpp>
#include <qurel/transport/internal/common/timeout_tracker.hpp>
#include <qurel/transport/internal/unicast/link.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::transport {

class TransportUnicastUniversal;
class UniversalLinkWriter;
struct TransportManagerConfig;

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
  // link removed from `transport` by a task of the transport's outer task set.
  void start_tx(const std::shared_ptr<TransportUnicastUniversal>& transport, TransmissionPipelineConsumer consumer,
                std::chrono::nanoseconds keep_alive);
  // After a push into this link's pipeline (for a message of `priority`): when the writer of
  // that queue is idle, the calling thread writes what is ready without waiting and hands the
  // rest (the rest of a partly written batch first) to the write loop, which it wakes.
  // Nothing when the caller path is off or the write loop has not started or has ended. A
  // failed write has the link removed from `transport`, as a failed write loop does.
  void write_from_caller(protocol::Priority priority, TransportUnicastUniversal& transport) const;
  // Starts the read loop(s) with `lease`, the same way.
  void start_rx(const std::shared_ptr<TransportUnicastUniversal>& transport, std::chrono::nanoseconds lease);

  // Stops the tasks and waits for them, disables the pipeline, closes the link (no Close).
  // Never call it from one of this link's tasks. Error: closing the link.
  asio::awaitable<QResult<void>> close();

  std::string to_string() const { return link_.to_string(); }

 private:
  TransportLinkUnicastUniversal(TransportLinkUnicast link, TransmissionPipelineProducer pipeline,
                                std::vector<sync::event::Notifier> notifiers, std::vector<sync::event::Waiter> waiters,
                                std::vector<std::shared_ptr<UniversalLinkWriter>> writers, bool caller_writes);

  // Runs `loops` (one, or one per priority) as tasks of this link on `pool`; the first to end
  // gives the result, and a failure has the link removed by a task on `removal`. `tracker`
  // (the loops share it) is held until then.
  void run_loops(const std::shared_ptr<TransportUnicastUniversal>& transport,
                 std::vector<asio::awaitable<QResult<void>>> loops, TimeoutTracker tracker, runtime::QRuntime pool,
                 runtime::QRuntime removal, bool tx);

  // Constant after construction.
  const TransportLinkUnicast link_;
  const TransmissionPipelineProducer pipeline_;
  const std::vector<sync::event::Notifier> notifiers_;
  const std::vector<sync::event::Waiter> waiters_;
  // One per write loop; each guards itself (its token).
  const std::vector<std::shared_ptr<UniversalLinkWriter>> writers_;
  const bool caller_writes_;
  task::TaskController tasks_;
};

}  // namespace qurel::transport
