// The writer of one write loop of a universal transport's link (the whole link, or one
// priority stream): its token, the write loop, the caller path (a pushing thread that writes
// while the writer is idle) and the flush when the link closes. The link makes one writer per
// write loop, attaches the pipeline's queues to them when its transmission starts, and runs
// tx_loop_and_flush for each; a pushing thread calls write_from_caller.
// The write policy on the caller path looks at the rate, since a lone publisher's writes are
// synchronous: it always finds the writer idle, and writing every message itself would cost a
// system call and a TCP segment per message. So a pushing thread writes only on a link that
// was idle: nothing written for about what one of its own writes costs (a moving average).
// Two messages in a row that come sooner are a burst (one alone is not: the replies of a
// round trip on loopback often come that soon, as a write that wakes a reader costs more than
// the average): the thread leaves the message in the batch and hands the token to the write
// loop, woken once, which writes everything ready in one gathered write per turn until it has
// caught up; pushes meanwhile only flag work for it. Having caught up after its second write,
// the loop keeps the token for one more burst window (and looks again within one window while
// producers fill a batch) before it gives the token back: the rest of a burst then leaves in
// one write, where a token given back at once would be taken by the next push and the loop
// woken again for every message or two. After a single write it gives the token back at
// once: what it was handed was all there was, and lingering then would keep messages that
// come one round trip apart in the loop, each waiting for the window's timer. A burst whose
// next batch is already full (a large message fills batches alone) is still written by the
// pushing thread: nothing more can join that batch, and the loop would only add its wake-up
// and hand-over to the same write, on a thread that would then do all the writing while the
// pusher waits. A lone message never waits on a timer, and nothing is left behind an idle
// writer: the flag and the token's release pair up (see take and release).
// Thread safety: whoever holds a writer's token touches its batches; the token itself, and
// take/release/hand_to_loop, may be used from any thread.
#pragma once

#include <qurel/protocol/priority.hpp>
#include <qurel/result/result.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport/internal/common/timeout_tracker.hpp>
#include <qurel/transport/internal/unicast/link.hpp>
#include <qurel/transport/internal/unicast/writer_clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace qurel::transport {

// What a writer works with.
namespace universal_writer {

// The whole consumer or one split queue, as the write loop sees it.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  // What is ready now: a batch, nothing, or "look again in N µs". Never waits.
  virtual StagePull poll() = 0;
  // A wake-up (at most `backoff_micros` when given); false once every producer is gone. A
  // cancelled wait answers true without throwing and loses nothing: the notification stays
  // for the next one.
  virtual asio::awaitable<bool> wait(std::optional<std::uint32_t> backoff_micros) = 0;
  virtual bool is_disabled() const = 0;
  // Something was pushed since the queue(s) were last found empty.
  virtual bool has_pending() const = 0;
  // A full batch is ready to be taken.
  virtual bool has_full() const = 0;
  virtual void refill(WBatch batch, protocol::Priority priority) = 0;
  virtual std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline) = 0;
};

// The most batches one gathered write carries, and the bytes after which it takes no more: a
// write stuck on a full socket holds what it took, and a more urgent message queued meanwhile
// waits for all of it (a queue holds at most 16 batches of up to 64 KiB).
constexpr std::size_t kMaxGathered = 16;
constexpr std::size_t kMaxGatheredBytes = 256 * 1024;

// The batches one write takes, in pulled order, and the queue each goes back to.
struct HeldBatches {
  std::vector<WBatch> batches;
  std::vector<protocol::Priority> priorities;

  HeldBatches() {
    batches.reserve(kMaxGathered);
    priorities.reserve(kMaxGathered);
  }
  void add(PulledBatch pulled) {
    batches.push_back(std::move(pulled.batch));
    priorities.push_back(pulled.priority);
  }
  // Adds what `source` has ready at once, up to kMaxGathered. It never waits: a producer
  // waiting for a free batch holds its queue's current batch (the poll answers back off 0),
  // and only giving back the batches held here frees one for it.
  void gather(BatchSource& source) {
    std::size_t bytes = 0;
    for (const auto& batch : batches) bytes += batch.len();
    while (batches.size() < kMaxGathered && bytes < kMaxGatheredBytes) {
      StagePull more = source.poll();
      auto* batch = std::get_if<PulledBatch>(&more);
      if (batch == nullptr) return;
      bytes += batch->batch.len();
      add(std::move(*batch));
    }
  }
  void refill(BatchSource& source) {
    for (std::size_t i = 0; i < batches.size(); ++i) source.refill(std::move(batches[i]), priorities[i]);
    clear();
  }
  void clear() {
    batches.clear();
    priorities.clear();
  }
  // The finalized bytes of every batch.
  std::size_t finalized_bytes() const {
    std::size_t total = 0;
    for (const auto& batch : batches) total += batch.wire_len();
    return total;
  }
};

}  // namespace universal_writer

// The writer of one write loop's batches (the whole link, or one priority stream), shared by
// the loop and the threads that push: whoever holds the token writes, so bytes of two writes
// never interleave. A pushing thread takes it only when it is idle and never waits with it;
// what it cannot finish at once it hands to the loop together with the token.
class UniversalLinkWriter {
 public:
  enum Token : std::uint8_t { kIdle = 0, kCaller = 1, kLoop = 2, kStopped = 3 };

  UniversalLinkWriter(TransportLinkUnicastTx tx, std::uint8_t priority, std::size_t queue)
      : tx(std::move(tx)), priority(priority), queue(queue) {}

  // Flags work for the token's holder, then takes the token as `as` when it is idle. The
  // flag and the holder's release() form a pair: either the holder sees the flag, or this
  // sees the token idle.
  bool take(Token as) {
    work_.store(true);
    std::uint8_t state = token_.load();
    while (state == kIdle) {
      if (token_.compare_exchange_weak(state, as)) return true;
    }
    return false;
  }
  // The holder, before it looks at the queue: pushes flagged so far are visible to it.
  void clear_work() { (void)work_.exchange(false); }
  // Gives the token back; true when it was taken again for work flagged meanwhile.
  bool release(Token as) {
    token_.store(kIdle);
    if (!work_.load()) return false;
    std::uint8_t idle = kIdle;
    return token_.compare_exchange_strong(idle, as);
  }
  // The holder gives the token to the write loop and wakes it.
  void hand_to_loop(const TransmissionPipelineProducer& pipeline) {
    token_.store(kLoop);
    pipeline.wake(queue);
  }
  Token state() const { return static_cast<Token>(token_.load()); }
  // For the write loop: the token as it is, or taken when idle; kCaller while a pushing
  // thread writes (it never waits, so the loop may just look again).
  Token take_for_loop() {
    std::uint8_t state = token_.load();
    while (state == kIdle) {
      if (token_.compare_exchange_weak(state, kLoop)) return kLoop;
    }
    return static_cast<Token>(state);
  }
  // Nobody writes any more: the loop ended, or a write failed.
  void stop() { token_.store(kStopped); }
  // Starts with the token held by the loop, or, when pushing threads write, idle. The loop
  // runs later on another thread: had it to look for what was pushed before the start, a push
  // right after the start would find the writer busy. So the start looks now: anything pushed
  // before it (flagged, or left in the queue) makes the token the loop's, and a push that
  // races the start either sees the token idle or leaves its flag for the loop.
  void start(bool caller_writes) {
    if (!caller_writes || source->has_pending()) {
      token_.store(kLoop);
      return;
    }
    (void)release(kLoop);
  }

  // The write policy, for the token's holder (times in steady-clock nanoseconds). A message
  // comes soon when the last write ended less than one write's cost (the average) before
  // `now`; a burst is this message and the one before it coming soon. No wider: the next
  // message of a round trip comes at least the peer's write of the reply after this side's
  // write ended. Where a write that wakes a reader is most of a round trip (loopback on a
  // machine slow to wake threads), twice the cost took one message of a steady round trip in
  // ten for a burst, and handed it to the loop's wake-up.
  bool in_burst(std::int64_t now) {
    const bool soon = now - last_write_end_ < write_cost_;
    const bool burst = soon && last_soon_;
    last_soon_ = soon;
    return burst;
  }
  // A write of the pushing thread from `start` to `end`: its cost joins the average. A thread
  // preempted in its write would make the next messages look like a burst: one sample moves
  // the average up by at most its own size.
  void caller_wrote(std::int64_t start, std::int64_t end) {
    const std::int64_t limit = write_cost_ == 0 ? kMaxWriteCost : std::min(2 * write_cost_, kMaxWriteCost);
    const std::int64_t cost = std::min(end - start, limit);
    write_cost_ = write_cost_ == 0 ? cost : (7 * write_cost_ + cost) / 8;
    last_write_end_ = end;
  }
  // A write of the loop ended at `end` (its duration includes waits: not a cost).
  void loop_wrote(std::int64_t end) { last_write_end_ = end; }
  // How long messages of a burst may follow each other (the in_burst window) in whole
  // microseconds, at least 1; 0 before the pushing threads measured a write.
  std::uint32_t burst_window_micros() const {
    if (write_cost_ == 0) return 0;
    return static_cast<std::uint32_t>((write_cost_ + 999) / 1000);
  }

  // Set by start_tx while stopped; then used only by the token's holder.
  std::shared_ptr<universal_writer::BatchSource> source;
  // The link's close: the loop stops waiting, finishes the write in hand (within one
  // keep-alive interval) and flushes. Never an Asio cancellation of the loop: that would
  // throw at the next co_await and drop batches already pulled but not yet written.
  std::optional<task::CancellationToken> closing;
  // One tracker for all writers of the link: dropping any copy of a TimeoutTracker stops it.
  std::shared_ptr<const TimeoutTracker> tracker;
  TransportLinkUnicastTx tx;
  // The batches of the write in progress; after a hand-over, `handed` bytes of them (as
  // finalized) are already written.
  universal_writer::HeldBatches held;
  std::optional<std::size_t> handed;
  // The priority byte of every write; the pipeline queue whose event wakes the loop.
  const std::uint8_t priority;
  const std::size_t queue;

 private:
  // A write stuck on a full socket says nothing of the rate: no sample counts for more.
  static constexpr std::int64_t kMaxWriteCost = 20'000;

  std::atomic<std::uint8_t> token_{kStopped};
  std::atomic<bool> work_{false};
  // The write policy's state, touched only by the token's holder (the token orders it).
  std::int64_t last_write_end_ = 0;
  std::int64_t write_cost_ = 0;
  bool last_soon_ = false;
};

// Gives each writer its queue of `consumer`: the whole consumer to the one writer of a link
// without priority streams, else one split queue per writer, in priority order. Before the
// writers start.
void attach_sources(std::span<const std::shared_ptr<UniversalLinkWriter>> writers,
                    TransmissionPipelineConsumer consumer, bool whole);

// The write loop until the link's close begins or the pipeline closes, then the flush of what
// is left (each batch within one keep-alive interval); with `caller_writes` the loop writes
// only what pushing threads leave to it. A failed loop does not flush. Error: the failed write
// (the writer is stopped; the link must go). Cancellation: never cancelled from outside (the
// link's close is the writer's `closing` token, which the loop watches at its waits).
asio::awaitable<QResult<void>> tx_loop_and_flush(std::shared_ptr<UniversalLinkWriter> w, bool caller_writes);

// The caller path, after a push: when the writer is idle, the calling thread writes what is
// ready without waiting and hands the rest (the rest of a partly written batch first) to the
// write loop, which it wakes. Error: the write failed; nobody writes on this writer again and
// the link must go.
QResult<void> write_from_caller(UniversalLinkWriter& w, const TransmissionPipelineProducer& pipeline);

}  // namespace qurel::transport
